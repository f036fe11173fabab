#pragma once
// CallTranscript: the two sides of a call as turns, in the order they were spoken. Each side's
// speech-to-text reports everything that side has said so far; what is new in it joins that
// side's turn while it is the newest one, else it begins a new turn. What was answered is
// marked: the next question is what was said after it.

#include <QString>
#include <QStringList>
#include <QVector>

namespace zelvora {

class CallTranscript {
public:
    enum class Side { me, them };

    // `labelled`: the lines begin with their side's label (a call of one side has none).
    explicit CallTranscript(bool labelled = true)
        : _labelled(labelled) {}

    // `text`: everything `side` has said so far: its final results, and with `final` false
    // the words still being recognised after them.
    void update(Side side, const QString &text, bool final);
    // The turns as lines "Ich: …" and "Gegenüber: …", the words still being recognised last.
    QString text() const;
    // The final turns since the last answer as lines, as the question goes out: the other
    // side's turns with the user's own as their context.
    QString question() const;
    // What the other side said since the last answer (its final words), and whether words of
    // theirs are still being recognised.
    QString their_words() const;
    // The same, as heard now: the other side's words still being recognised go with them (a
    // draft is asked before their final is in).
    QString heard_question() const;
    QString their_heard_words() const;
    bool pending(Side side) const { return !_partial[index(side)].isEmpty(); }
    // Everything final so far has its answer.
    void mark_answered();
    // Where the last answer's mark stands; put back when that answer could not be had, so its
    // words go with the next question.
    struct Mark {
        int turn = 0;
        qsizetype chars = 0;
        bool operator==(const Mark &) const = default;
    };
    Mark mark() const { return {_answered_turn, _answered_chars}; }
    void restore(Mark mark) {
        _answered_turn = mark.turn;
        _answered_chars = mark.chars;
    }
    bool said_anything(Side side) const;

    static QString label(Side side);

private:
    struct Turn {
        Side side;
        QString text;
    };
    static int index(Side side) { return side == Side::me ? 0 : 1; }
    QString _line(Side side, const QString &text) const;
    // The final turns, one line each: all of them, or those since the last answer.
    QStringList _lines(bool since_answer) const;
    // A turn's words since the last answer (empty when it was answered whole).
    QString _unanswered(int turn) const;

    const bool _labelled;
    QVector<Turn> _turns;
    // The last answer covered the turns before `_answered_turn` and that turn's first
    // `_answered_chars` characters.
    int _answered_turn = 0;
    qsizetype _answered_chars = 0;
    QString _finals[2];  // what each side's finals came to, as last reported
    QString _partial[2]; // each side's words still being recognised
};

} // namespace zelvora
