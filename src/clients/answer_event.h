#pragma once
// What one data line of the answer stream means for the answer: a piece of its text, its
// end, a failure, or nothing. Pure: the client appends, calls back and stops.

#include <QString>

#include <string>

namespace zelvora {

struct AnswerEvent {
    enum class Kind {
        skipped, // not JSON, no type of ours, or a piece without text
        text,    // a non-empty piece of the answer
        end,     // the answer is whole ("[DONE]" or the stop event)
        failed,  // the service ended the answer, or sent an event of a shape it never sends
    };
    Kind kind = Kind::skipped;
    QString text; // the piece (text), or what went wrong (failed)
};

// Reads one data line's payload (the line without "data: "). Never throws.
AnswerEvent read_answer_event(const std::string &payload);

} // namespace zelvora
