#pragma once
// TurnEnd: when the other side of a call has finished a turn that asks something, read from
// what they said, how their voice ended and how long the quiet after it has lasted. A turn
// that reads finished ends after a short pause; one that reads broken off waits longer; the
// pause this speaker makes inside their turns is learned as the call goes on. An answer is
// drafted at the first short pause after a finished-reading turn, before the end is certain:
// it is dropped when the speaker goes on (or the words heard change), and confirmed when the
// turn's end is.
// Everything here is a function of what it is told and when: the call's sound in 20 ms frames
// (their levels), the words as heard, and the times (now_seconds). No threads, no clock.

#include "pipeline/turn_words.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <optional>

namespace zelvora {

class TurnEnd {
public:
    // The length of one frame of sound whose level is told.
    static constexpr double kFrame = 0.02;
    // The first short pause: a finished-reading turn's answer is drafted.
    static constexpr double kDraftPause = 0.3;
    // A finished-reading turn whose voice fell or stopped ends after this much quiet...
    static constexpr double kEndPause = 0.35;
    // ...one whose voice held up to the pause (it may be a breath inside a sentence) later...
    static constexpr double kHeldEndPause = 0.7;
    // ...and one that reads broken off after this (it is answered then as it stands).
    static constexpr double kUnfinishedPause = 2.0;
    // Pauses this short are a word's stop consonant or a breath, not a speaker's pause.
    static constexpr double kShortestPause = 0.2;
    // A draft due while their words are still being recognised asks the recogniser to end
    // the utterance there and waits this long for its final (a round trip and the end of a
    // decode): the question then goes with the final words, not with a partial the final
    // would replace. A final that doesn't come in time leaves the words as heard.
    static constexpr double kFinalWait = 0.25;
    // How long words still being recognised hold the end after they last changed: a
    // recogniser may drop what it was unsure of (a cough) and never finalise it.
    static constexpr double kPendingHold = 4.0;

    // A frame of the other side's sound, its RMS level, that ended at `at`.
    void heard(double level, double at);
    // A block of 16 kHz mono s16 sound that ended at `at`, told frame by frame.
    void heard_block(const QByteArray &block, double at);
    // The other side's words (as heard: finals and the partial after them) changed at `at`.
    void words_changed(double at);

    enum class Step { wait, draft, end };
    struct Decision {
        Step step = Step::wait;
        TurnWords::Reading reading = TurnWords::Reading::none;
        bool voice_fell = false; // the last stretch of voice was softer than the turn's middle
        double pause = 0.0;      // the quiet after the turn's last speech, as heard so far
        double needed = 0.0;     // the quiet that ends this turn
    };
    // How the turn stands at `now`, whose words since the last answer are `words` (the newest
    // partial included), `words_final` when nothing of theirs is still being recognised.
    Decision decide(double now, const QString &words, bool words_final) const;

    // What the call is to do after a look at `now`: drop the draft that is out (the speaker
    // went on, or the words heard changed), send a new one, confirm the one out (the turn
    // has ended: its answer is shown). A confirmed turn ends here: the next starts.
    struct Look {
        bool drop = false;
        bool send = false;
        bool confirm = false;
        // Ask their recogniser for its final now: a draft waits for it (see kFinalWait).
        bool finalize = false;
        // On confirm: the drafts this turn started and dropped, the confirmed one included.
        int drafts_started = 0;
        int drafts_dropped = 0;
        double last_word = 0.0;   // the turn's, as last_word() was before the look
        double first_draft = 0.0; // on confirm: when the turn's first draft was sent
    };
    Look look(double now, const QString &words, bool words_final);
    // The call ended with a draft still out: it is dropped (true when one was).
    bool abandon();

    // The end of the turn's last speech (the last voiced frame), else the last change of
    // their words (a sound too quiet to tell speech from silence); 0 when neither came.
    double last_word() const;
    // The pause this speaker has been heard to make inside a turn and then go on: the 90th
    // percentile of the latest, plus a margin; 0 until a few were heard.
    double learned_pause() const;

private:
    void _answered();

    // Sound: the last frame heard and the last voiced one (kept across turns, so that the
    // pause a turn's answer fell into is learned when the speaker goes on).
    double _last_heard = 0.0;
    double _last_voiced = 0.0;
    double _last_words = 0.0;
    bool _voiced_in_turn = false;
    // The turn's voiced frames' levels (the newest few hundred), for how the voice ended.
    std::deque<double> _turn_levels;
    // The latest pauses after which the speaker went on.
    std::deque<double> _pauses;

    // The draft that is out: the words it was asked with, and the last speech before it.
    struct Draft {
        QString words;
        double voiced = 0.0;
    };
    std::optional<Draft> _draft;
    // The stretch of speech (its last_word()) whose final was asked for, and when.
    double _finalized_word = -1.0;
    double _finalize_asked = 0.0;
    int _started = 0;
    int _dropped = 0;
    double _first_draft = 0.0;
};

} // namespace zelvora
