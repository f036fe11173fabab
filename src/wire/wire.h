#pragma once
// The names the program and the service speak on the wire: the paths, the headers, the
// answer stream's event types and the speech socket's message types. Both sides, their tests
// and their benchmarks take them from here, so a name changes in one place. Plain C++: the
// service includes it without Qt.

namespace zelvora::wire {

// Paths
inline constexpr char AUTHORIZE_PATH[] = "/api/authorize";         // a token for answers
inline constexpr char AUTHORIZE_STT_PATH[] = "/api/authorize-stt"; // a token for the socket
inline constexpr char ANSWER_PATH[] = "/api/claude/stream";        // the streamed answer
// The answer request without its question, ahead of it: a local engine reads the prompt then.
inline constexpr char PROMPT_AHEAD_PATH[] = "/api/claude/prepare";
inline constexpr char SPEECH_PATH[] = "/api/tts/speak"; // an answer read aloud
inline constexpr char SOCKET_PATH[] = "/ws/deepgram";   // speech to text

// Headers every call after the token carries
inline constexpr char DEVICE_ID_HEADER[] = "X-Device-ID";
inline constexpr char TOKEN_HEADER[] = "X-Query-Token";
// A user's own service asks every request for this user's key (the service's
// access_key_file), so that no other user of the machine can speak to it as them.
inline constexpr char ACCESS_HEADER[] = "X-Zelvora-Access";

// The answer stream's events (Anthropic's names: the service relays that provider's stream as
// it comes and writes every other engine's answer the same way)
inline constexpr char TEXT_DELTA_EVENT[] = "content_block_delta";
inline constexpr char TEXT_DELTA_TYPE[] = "text_delta";
inline constexpr char MESSAGE_STOP_EVENT[] = "message_stop";
inline constexpr char ERROR_EVENT[] = "error";

// The most an answer's background ("Über mich") may hold, in characters (Unicode code points,
// not bytes): the program keeps no longer one, and the service takes no longer one unless its
// operator set a lower limit.
inline constexpr int MAX_BACKGROUND_CHARS = 20000;

// The languages both sides know, by the codes sent as "language", "answer_language",
// "key_points_language" and in the socket's query, each with its English name (what the
// service's prompts and refusals say). The program lists them in this order; each engine
// takes those it has and refuses the rest by name.
struct Language {
    const char *code;
    const char *english_name;
};
inline constexpr Language LANGUAGES[] = {
    {"de", "German"}, {"en", "English"}, {"fr", "French"},     {"es", "Spanish"}, {"it", "Italian"},
    {"nl", "Dutch"},  {"pl", "Polish"},  {"pt", "Portuguese"}, {"tr", "Turkish"},
};
// The English name of a language's code; null for a code not in the table.
inline const char *language_name(const char *code) {
    for (const Language &l : LANGUAGES) {
        const char *a = l.code, *b = code;
        while (*a && *a == *b)
            ++a, ++b;
        if (!*a && !*b)
            return l.english_name;
    }
    return nullptr;
}

// The line an answer with key points in a second language has between the answer and its key
// points, alone on its line. The program keeps what stands above it as the answer (the
// conversation, the session file, what is read aloud) and shows the key points below it.
inline constexpr char KEY_POINTS_MARKER[] = "=== KEY POINTS ===";

// The speech socket's messages (Deepgram's names, which the service relays)
inline constexpr char RESULTS_MESSAGE[] = "Results";
inline constexpr char SESSION_LIMIT_MESSAGE[] = "SessionLimit"; // the service's own
// The service's own too: at CloseStream, an engine that decodes is at work on what it heard
// before its last results come.
inline constexpr char DECODING_MESSAGE[] = "Decoding";
inline constexpr char CLOSE_STREAM_MESSAGE[] = "CloseStream";
inline constexpr char KEEP_ALIVE_MESSAGE[] = "KeepAlive";
inline constexpr char FINALIZE_MESSAGE[] = "Finalize";

} // namespace zelvora::wire
