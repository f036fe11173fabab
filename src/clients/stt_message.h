#pragma once
// What one text message of the speech-to-text socket says, read without acting on it: the
// client decides what each kind does (callbacks, the flush's bounds, the log).

#include <QString>

namespace zelvora {

struct SttMessage {
    enum class Kind {
        ignored,       // a notice or metadata, or a result whose transcript is empty
        session_limit, // the service's own first message: how long it keeps the socket
        decoding,      // the service is at work on what it heard before the flush request
        partial,       // an interim transcript, revised by the next one
        final,         // a final transcript for the words it covers
        unreadable,    // not JSON, or a result with no alternatives: worth a log line only
        malformed,     // JSON of a shape no message has: the socket's error path reports it
    };
    Kind kind = Kind::ignored;
    // The transcript (partial, final) exactly as it came; the description (unreadable,
    // malformed).
    QString text;
    // session_limit: the seconds the service named, 0 for a bound it did not name.
    int max_seconds = 0;
    int idle_seconds = 0;
};

// Reads one message as the service sends it: a JSON object with "type", or a result with
// "channel" -> "alternatives"[0] -> "transcript" and "is_final". Never throws.
SttMessage parse_stt_message(const QString &text);

} // namespace zelvora
