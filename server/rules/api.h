#pragma once
// What the endpoints decide, apart from the network code: identities, tokens, limits and the
// JSON bodies. The listener turns these results into HTTP responses and socket closes.

#include "rules/config.h"
#include "rules/engine_contract.h"
#include "rules/limit_store.h"
#include "rules/tokens.h"
#include "wire.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelvora::server {

struct Request {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers; // lower-case names
    std::set<std::string> repeated;             // names that came more than once
    std::string body;
    // Header names are matched whatever their case.
    std::string header(std::string name) const {
        auto it = headers.find(lowered(std::move(name)));
        return it == headers.end() ? std::string() : it->second;
    }
    bool repeats(std::string name) const { return repeated.count(lowered(std::move(name))) > 0; }
    static std::string lowered(std::string name) {
        for (char &c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return name;
    }
};

struct SpeechRequest {
    std::string text, language, device_id;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
    int delay_ms = 0; // scripted: how long to wait before answering
};

// {"error": reason} with a status.
Response error_response(int status, const std::string &reason);
// An engine's refusal as the program gets it: its status, reason and Retry-After.
Response refusal_response(const Refusal &refusal);

// path and decoded query parameters of a request target.
std::string target_path(const std::string &target);
std::map<std::string, std::string> query_parameters(const std::string &target);
std::string percent_decode(const std::string &s);
std::string percent_encode(const std::string &s);

// Tokens issued per device over the last minute. A device is forgotten once its minute has
// passed, and at most `max_devices` are remembered: while the table is full of devices
// still inside their minute, a new device is refused.
class RateLimiter {
public:
    explicit RateLimiter(int per_minute, std::size_t max_devices = 100000)
        : _per_minute(per_minute)
        , _max_devices(max_devices) {}
    bool allow(const std::string &key, std::chrono::steady_clock::time_point now);
    std::size_t devices();

private:
    void forget_expired(std::chrono::steady_clock::time_point now, std::size_t budget);

    int _per_minute;
    std::size_t _max_devices;
    std::mutex _mutex;
    // A vector, not a deque: a deque's first block alone costs about 600 bytes a device.
    std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> _seen;
    // Every remembered device once, oldest first: the time it was queued and its key.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> _expiry;
};

// Speech requests at once, in all and per device: synthesis runs on a small pool, so that
// requests past these wait for nothing and are refused with the reason instead.
class SpeechCount {
public:
    SpeechCount(int total, int per_device)
        : _total(total)
        , _per_device(per_device) {}
    // Counts the device's request in, or says why not (429 for the device, 503 for all).
    std::optional<Response> enter(const std::string &device);
    void leave(const std::string &device);

private:
    const int _total;
    const int _per_device;
    std::mutex _mutex;
    int _running = 0;
    std::unordered_map<std::string, int> _by_device;
};

// The local speech-to-text's sockets at once, within what it hears in real time.
class LocalSpeechCount {
public:
    explicit LocalSpeechCount(int most)
        : _most(most) {}
    // False (nothing counted) when `most` sockets are open already; 0 bounds nothing.
    bool acquire() {
        int n = _open;
        do {
            if (_most > 0 && n >= _most)
                return false;
        } while (!_open.compare_exchange_weak(n, n + 1));
        return true;
    }
    void release() { --_open; }
    int most() const { return _most; }

private:
    const int _most;
    std::atomic<int> _open{0};
};

// The cores this process may run on (its affinity), at least one.
int usable_cores();

class Api {
public:
    // `previous_secret`: the secret before a rotation (empty: none), accepted for one token
    // lifetime from now.
    Api(const Config &config, Engines engines, std::string token_secret,
        std::string previous_secret = {});

    // POST /api/authorize and /api/authorize-stt.
    Response authorize(const Request &r, TokenKind kind);

    // Identity of a request to the socket, the answer stream or speech: the device from
    // X-Device-ID (and, for the socket, the query's deviceId and token must agree with the
    // headers), and a token of a kind that may open the endpoint. nullopt when admitted.
    std::optional<Response> admit(const Request &r, bool transcription_allowed,
                                  std::string *device_id);

    // Parses the answer request body; an error response when it is unusable.
    // `question_needed` false: a request read ahead of its question, which may be empty.
    std::optional<Response> parse_answer(const Request &r, const std::string &device_id,
                                         AnswerRequest *out, bool question_needed = true) const;
    // POST /api/claude/prepare: the answer request without its question, read ahead (204).
    Response read_prompt_ahead(const Request &r);
    // Parses the speech request body; an error response when it is unusable (413 when the
    // text is longer than the limit).
    std::optional<Response> parse_speech(const Request &r, const std::string &device_id,
                                         SpeechRequest *out) const;

    const Config &config() const { return _config; }
    Engines &engines() { return _engines; }
    // The token rate and the session slots.
    LimitStore &limits() { return *_limits; }
    TokenIssuer &tokens() { return _tokens; }
    SpeechCount &speech() { return _speech; }
    LocalSpeechCount &local_speech() { return _local_speech; }

private:
    // A user's own service refuses every request without its access key.
    std::optional<Response> _refuse_without_key(const Request &r) const;

    Config _config;
    std::string _access_key; // empty: none asked for
    Engines _engines;
    TokenIssuer _tokens;
    std::unique_ptr<LimitStore> _limits;
    SpeechCount _speech;
    LocalSpeechCount _local_speech;
};

// Log line on stderr: "HH:MM:SS [LEVEL] zelvora-backend: message". Never give it a token,
// a key, audio or a transcript.
void log_line(const char *level, const std::string &message);

} // namespace zelvora::server
