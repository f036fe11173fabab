#pragma once
// CallTranscript: the two sides of a call as turns, in the order they were spoken. Each side's
// speech-to-text reports everything that side has said so far; what is new in it joins that
// side's turn while it is the newest one, else it begins a new turn.

#include <QString>
#include <QStringList>
#include <QVector>

namespace zelvora {

class CallTranscript {
public:
    enum class Side { me, them };

    // `text`: everything `side` has said so far: its final results, and with `final` false
    // the words still being recognised after them.
    void update(Side side, const QString &text, bool final);
    // The turns as lines "Ich: …" and "Gegenüber: …", the words still being recognised last.
    QString text() const;
    // The final turns as lines, as the question goes out: the other side's turns with the
    // user's own as their context.
    QString question() const;
    bool said_anything(Side side) const;

    static QString label(Side side);

private:
    struct Turn {
        Side side;
        QString text;
    };
    static int index(Side side) { return side == Side::me ? 0 : 1; }
    QStringList _lines() const; // the final turns, one line each

    QVector<Turn> _turns;
    QString _finals[2];  // what each side's finals came to, as last reported
    QString _partial[2]; // each side's words still being recognised
};

} // namespace zelvora
