#pragma once
// TurnWatch: when the other side of a call has finished a turn that asks something, so that
// the answer can start without a press. A turn ends with a pause in the other side's sound;
// it is answered when its words are all recognised and read as a question or a request.
// Times are the caller's (now_seconds), so the decision can be tried on any turn's shape.

#include <QByteArray>
#include <QString>

namespace zelvora {

class TurnWatch {
public:
    // The quiet after speech that ends a turn: shorter pauses are breaths inside a sentence.
    static constexpr double kPause = 1.2;
    // How long words still being recognised hold the answer after they last changed: a
    // recogniser may drop what it was unsure of (a cough) and never finalise it.
    static constexpr double kPendingHold = 4.0;

    // A block of the other side's sound that ended at `at`.
    void heard(const QByteArray &block, double at);
    // The other side's recognised words changed at `at`.
    void words_changed(double at);
    // Whether to answer now: the other side has said `their_words` since the last answer,
    // nothing of theirs is still being recognised (`words_pending`, for kPendingHold at most),
    // their sound has been quiet for kPause, and the words ask something.
    bool due(double now, const QString &their_words, bool words_pending) const;
    // When the other side's turn ended: the last speech heard, else the last change of their
    // words (a sound too quiet to tell speech from silence); 0 when neither came.
    double turn_end() const;
    // What was said so far is answered: the next turn starts from here.
    void answered();

    // Whether a block of 16 kHz mono s16 sound carries speech (its level, not its content).
    static bool voiced(const QByteArray &block);
    // Whether any sentence of `text` (English or German, punctuated or not) is a question or
    // a request.
    static bool asks(const QString &text);

private:
    double _last_voiced = 0.0;
    double _last_words = 0.0;
};

} // namespace zelvora
