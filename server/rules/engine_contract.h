#pragma once
// What the endpoints ask of the three engines behind them: speech-to-text, answers and
// speech. Each call may block; the service runs them off its I/O threads. The endpoints'
// decisions and the network side speak to an engine through these classes alone, and never
// see which engine it is (engines/engines.h makes them).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::server {

// A request the engine turns down: the HTTP status and a short reason for the JSON body.
struct Refusal : std::runtime_error {
    Refusal(int status, const std::string &reason, std::string for_socket = {})
        : std::runtime_error(reason)
        , status(status)
        , socket_reason(std::move(for_socket)) {}
    int status;
    // What a refused speech-to-text socket's close frame tells the user (at most 123 bytes);
    // empty: the reason.
    std::string socket_reason;
    // A provider's Retry-After, in seconds, passed on to the program (0: none).
    long retry_after = 0;
};

// One thing a speech-to-text session asks its socket to do.
struct SttAction {
    enum Kind { Send, Delay, Close, Stall } kind = Send;
    std::string text; // Send: the text frame; Close: the reason
    int value = 0;    // Delay: milliseconds; Close: the close code
};

class SttSession {
public:
    virtual ~SttSession() = default;
    virtual std::vector<SttAction> feed(std::string_view pcm) = 0; // 16 kHz mono s16le
    virtual std::vector<SttAction> finish() = 0;                   // after CloseStream
    // At Finalize: the utterance heard so far ends now and its final is sent, instead of
    // after the engine's own pause (the program asks where the speaker's turn may end). The
    // stream goes on; what is said next begins a new utterance.
    virtual std::vector<SttAction> finalize() { return {}; }
    // Every text frame as it came, before the service reads it as a request.
    virtual std::vector<SttAction> text(const std::string &) { return {}; }
    // True when feed, finish and text return at once (no I/O, no decoding): the socket
    // then calls them on its own thread instead of handing each block to the engine's
    // threads and back, two thread switches per block.
    virtual bool quick() const { return false; }
};

// A provider's live WebSocket that a relaying engine passes the program's socket through to.
struct SttUpstream {
    bool tls = true;
    std::string host, port, target; // target: path and query (holds no secret)
    std::vector<std::pair<std::string, std::string>> headers; // may carry the key
    std::string ca_file; // extra trust (a self-hosted provider); else the system's
    std::string secret;  // scrubbed from every upstream text the service repeats
    std::chrono::milliseconds keepalive{3000}; // KeepAlive after this long without a frame
};

class SttEngine {
public:
    virtual ~SttEngine() = default;
    // Throws Refusal to turn the handshake down.
    virtual std::unique_ptr<SttSession> open(const std::string &language,
                                             const std::string &device_id) = 0;
    // A relaying engine names its provider's socket; the service then relays frame by frame
    // and never calls open().
    virtual std::optional<SttUpstream> upstream(const std::string &) const { return std::nullopt; }
    // Sockets streaming at a speaker's pace that the engine hears in real time on `cores`
    // cores; past them every socket's results come later with every utterance. 0: no bound
    // of its own (a relay, the scripted engine).
    virtual int real_time_sockets(int /*cores*/) const { return 0; }
};

// One earlier question of the conversation and the answer it got.
struct Turn {
    std::string question, answer;
    bool cut = false; // the answer broke off (the model's context ended it, its stream failed)
};

struct AnswerRequest {
    std::string question, language, mode, length, device_id;
    std::vector<Turn> history; // the conversation's earlier turns, oldest first, within budget
    std::string background;    // what the user tells about themselves (empty: nothing)
    std::string screen;        // text read from the user's screen (empty: none)
    // An engine with a small context kept only the background's start: the prompt says so.
    bool background_shortened = false;
    // The language to answer in (empty: `language`, the one spoken) and the one the answer's
    // key points follow it in (empty: none).
    std::string answer_language{}, key_points_language{};
};

// One piece of an answer stream.
struct AnswerStep {
    enum Kind { Event, Raw, Delay, Break } kind = Event;
    std::string data; // Event: the JSON of a data line; Raw: bytes as they are
    int ms = 0;       // Delay
};

class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // The next step, or nothing at the end. Blocks while the answer is produced. Throws
    // Refusal when the answer can't be given after all (before its first step, the status
    // reaches the program; later the stream breaks off).
    virtual std::optional<AnswerStep> next() = 0;
    // A stream fed by a thread of its own need not hold one of the service's threads while
    // it waits: it says whether next() would return at once, and when not it calls `wake`
    // once, from any thread, as soon as it would. Other streams answer nothing.
    virtual std::optional<bool> ready(std::function<void()> /*wake*/) { return std::nullopt; }
};

class AnswerEngine {
public:
    virtual ~AnswerEngine() = default;
    // Throws Refusal when the answer can't be started (the status reaches the program).
    virtual std::unique_ptr<AnswerStream> start(const AnswerRequest &request) = 0;
    // Descriptors an answer holds beyond its connection's two while it streams.
    virtual int descriptors_per_answer() const { return 0; }
    // The tokens a generating engine has written in all its answers so far (0 for the others):
    // what shows that a generation stopped.
    virtual std::uint64_t tokens_generated() const { return 0; }
    // The next question will come with this request's settings, context and history: an
    // engine that reads its prompt itself reads it now, while nobody waits (its question, empty
    // here, reads only its own words then). Never waits; the others need nothing.
    virtual void read_ahead(const AnswerRequest &) {}
};

class TtsEngine {
public:
    virtual ~TtsEngine() = default;
    // Raw 24 kHz mono s16le PCM. Throws Refusal.
    virtual std::string synthesize(const std::string &text, const std::string &language,
                                   const std::string &device_id) = 0;
    // The same PCM handed to `sink` piece by piece as it is produced (the pieces joined are
    // the whole; a piece may end inside a sample). Throws Refusal: before the first piece
    // its status reaches the program, later the speech breaks off. An engine that can't
    // stream hands over the whole at once. The sink throws when no one listens any more:
    // the synthesis stops there (an engine with C frames between catches and stops).
    virtual void synthesize_stream(const std::string &text, const std::string &language,
                                   const std::string &device_id,
                                   const std::function<void(std::string_view)> &sink) {
        sink(synthesize(text, language, device_id));
    }
};

// The service's engines (null where the configuration says "none").
struct Engines {
    std::unique_ptr<SttEngine> stt;
    std::unique_ptr<AnswerEngine> answers;
    std::unique_ptr<TtsEngine> tts;
};

// `text` with every occurrence of `secret` masked (providers may echo a key in errors).
std::string without_secret(std::string text, const std::string &secret);

// The service is shutting down: a decode or a generation under way stops at its next step
// (the engines' abort callbacks ask), so that the exit keeps its bound.
void stop_engine_work();
bool engine_work_stopping();

} // namespace zelvora::server
