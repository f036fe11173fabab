#pragma once
// QuestionTimings: where one question's time went, from the press to its answer's first word
// on screen. Each stage is a moment on the steady clock (now_seconds); 0 means it never came.
// The worker logs them in one line per question and keeps the last for the benchmarks.

#include <QString>

namespace zelvora {

struct QuestionTimings {
    double press = 0;         // the press that started the recording
    double capture = 0;       // the first captured block
    double socket_ready = 0;  // the speech-to-text socket took the waiting audio
    double first_partial = 0; // the first partial result
    double stop = 0;          // the stop press (or whatever ended the recording)
    double flushed = 0;       // the last final result is in (the flush ended)
    double request = 0;       // the answer request left
    double first_token = 0;   // the answer's first piece arrived
    double painted = 0;       // the window painted the answer's first words
    // A call's turn the program ended by itself: `stop` is the other side's last word, and
    // this when the turn's end was confirmed (the answer may have been asked before, as a
    // draft). The drafts asked for this turn, and those dropped because the speaker went on.
    double decided = 0;
    int drafts_started = 0;
    int drafts_dropped = 0;
    double first_draft = 0; // the turn's first draft was asked (a dropped one, perhaps)

    // The stages as seconds: "press->capture 0.112 s, ..."; a stage that never came is "-".
    // A turn the call ended by itself: "last word->decided 0.361 s, ..., drafts 2 started, 1
    // dropped".
    QString text() const;
    // stop -> first painted word in seconds, or a negative number when either is missing.
    double stop_to_painted() const { return stop > 0 && painted > 0 ? painted - stop : -1.0; }
};

} // namespace zelvora
