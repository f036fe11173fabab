/*
 * Decides whether a request may be served and turns its body into a typed request for the engines.
 * authorize() gives a device its token, admit() checks that token on later requests, and
 * parse_answer() or parse_speech() then checks the body on behalf of the device admit() found. A
 * refusal travels as an optional Response: nullopt means go on, and the output argument is written
 * in that case alone. RateLimiter and SpeechCount hold counts shared between requests, each under
 * its own mutex, and a successful SpeechCount::enter() must be paired with one leave().
 */
#include "rules/api.h"

#include "rules/access_key.h"
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <thread>

namespace zelvora::server {

using nlohmann::json;

namespace {

// Takes 1 to 128 bytes of visible ASCII (0x21 to 0x7e), so a space, a line break or a UTF-8 byte
// such as 0xC3 refuses the id.
bool valid_device_id(const std::string &id) {
    if (id.empty() || id.size() > 128)
        return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

// Compares whole texts with their case: "Short" doesn't match "short".
bool is_option(const std::string &v, std::initializer_list<const char *> keys) {
    for (const char *k : keys)
        if (v == k)
            return true;
    return false;
}

bool is_language(const std::string &v) {
    return wire::language_name(v.c_str()) != nullptr;
}

} // namespace

// One mutex for all callers keeps lines from mixing on stderr. The time is taken before the lock,
// so lines of two threads may come out in another order than their stamps.
void log_line(const char *level, const std::string &message) {
    static std::mutex mutex;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s [%s] zelvora-backend: %s\n", stamp, level, message.c_str());
    std::fflush(stderr);
}

Response error_response(int status, const std::string &reason) {
    // A reason may carry a provider's bytes that are no UTF-8 (a header, a proxy's page):
    // they become U+FFFD rather than a failure to answer at all.
    return {status,
            "application/json",
            json{{"error", reason}}.dump(-1, ' ', false, json::error_handler_t::replace),
            {}};
}

// The refusal's what() becomes the error text the client reads. A retry_after of zero or less
// means no waiting time is known, and no header is sent.
Response refusal_response(const Refusal &refusal) {
    Response res = error_response(refusal.status, refusal.what());
    if (refusal.retry_after > 0)
        res.headers["Retry-After"] = std::to_string(refusal.retry_after);
    return res;
}

std::string percent_decode(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the percent sign: "%41" gives 4 * 16 + 1 = 65, an
        // "A". A cut or malformed one such as "%4" or "%zz" stays as it is, and a "+" stays a plus
        // rather than becoming a space.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Without a "?" find() gives npos and substr() returns the whole target. The path isn't
// percent-decoded here.
std::string target_path(const std::string &target) {
    return target.substr(0, target.find('?'));
}

// RFC 3986: everything but the unreserved characters as %XX.
std::string percent_encode(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: std::isalnum is undefined for other negative values, and c >> 4
    // has to be an index from 0 to 15. The byte 0xC3 gives 12 and 3, so "%C3".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so that an encoded "%26" or "%3D" stays part of its name
// or value. "/x?a=1&b&a=2" gives a = "2" (the last of a repeated name wins) and b = "".
std::map<std::string, std::string> query_parameters(const std::string &target) {
    std::map<std::string, std::string> out;
    const size_t q = target.find('?');
    if (q == std::string::npos)
        return out;
    size_t start = q + 1;
    // The last pair sets end to the target's size, so start becomes size + 1 and the loop ends. A
    // start equal to the size (a target ending in "?" or "&") is still valid for substr() and
    // gives an empty pair, which is skipped.
    while (start <= target.size()) {
        size_t end = target.find('&', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string pair = target.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            out[percent_decode(pair.substr(0, eq))] =
                eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

namespace {
// Devices looked at per token call, and when a new device finds the table full: each call
// does a bounded piece of the forgetting, under the lock, instead of a sweep of the table.
constexpr std::size_t kForgetPerCall = 4;
constexpr std::size_t kForgetWhenFull = 64;
} // namespace

// The devices queued longest ago, up to `budget`: one silent for a minute is forgotten, one
// used since goes back in the queue behind its latest use.
void RateLimiter::forget_expired(std::chrono::steady_clock::time_point now, std::size_t budget) {
    // The caller must hold _mutex. A device has one entry in _expiry, whose time may be older than
    // its latest use, so an old entry is just a reason to look into _seen. Queued at 0 s and last
    // used at 30 s, a device is popped at 61 s, found 31 s silent and queued again with the time
    // 30 s.
    for (; budget > 0 && !_expiry.empty(); --budget) {
        if (now - _expiry.front().first < std::chrono::minutes(1))
            break;
        // The key is moved out first because pop_front() destroys the entry that holds it.
        std::string key = std::move(_expiry.front().second);
        _expiry.pop_front();
        const auto it = _seen.find(key);
        if (it == _seen.end())
            continue;
        // The list is empty when no call of the device was let through; back() must not be called
        // on it then.
        if (it->second.empty() || now - it->second.back() >= std::chrono::minutes(1))
            _seen.erase(it);
        else
            _expiry.emplace_back(it->second.back(), std::move(key));
    }
}

// A sliding window of one minute per device. With _per_minute at 3 and calls let through at 0, 10
// and 20 s, a call at 30 s is refused; at 60 s the first has left the window and the call passes.
// Refused calls aren't recorded, so retrying doesn't prolong the wait.
bool RateLimiter::allow(const std::string &key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(_mutex);
    forget_expired(now, kForgetPerCall);
    // Looked up after the forgetting, which may erase this very device and would leave an earlier
    // iterator invalid.
    auto found = _seen.find(key);
    if (found == _seen.end()) {
        if (_seen.size() >= _max_devices)
            forget_expired(now, kForgetWhenFull);
        // Still full after the larger pass: the new device is refused, while devices already in
        // the table go on under their own limit.
        if (_seen.size() >= _max_devices)
            return false;
        found = _seen.emplace(key, std::vector<std::chrono::steady_clock::time_point>()).first;
        // Queued once, when the device enters the table; from then on forget_expired() requeues it
        // or drops it from both. A device without a queue entry would hold its place in the table
        // for good.
        _expiry.emplace_back(now, key);
    }
    auto &seen = found->second;
    // Times are appended in call order, so the expired ones stand at the front and the first one
    // younger than a minute ends them.
    const auto current = std::find_if(seen.begin(), seen.end(),
                                      [now](auto t) { return now - t < std::chrono::minutes(1); });
    seen.erase(seen.begin(), current);
    if (static_cast<int>(seen.size()) >= _per_minute)
        return false;
    seen.push_back(now);
    return true;
}

// Takes one place for the device and one of the service's, or neither. With _per_device at 2 and
// _total at 4, a device's third speech gets 429 even when the service is full too, and a fifth
// speech from a device with fewer than two gets 503.
std::optional<Response> SpeechCount::enter(const std::string &device) {
    std::lock_guard lock(_mutex);
    int &mine = _by_device[device];
    if (mine >= _per_device) {
        // The lookup above created an entry with zero; it is removed again so that refused devices
        // don't pile up in the map.
        if (mine == 0)
            _by_device.erase(device);
        return error_response(429, "too many speech requests from this device at once (" +
                                       std::to_string(_per_device) + ")");
    }
    if (_running >= _total) {
        if (mine == 0)
            _by_device.erase(device);
        return error_response(503, "the service is busy with speech (" + std::to_string(_total) +
                                       " requests at once); try again shortly");
    }
    // Both counts rise together under the lock, after both checks have passed.
    ++mine;
    ++_running;
    return std::nullopt;
}

// Must run once for each enter() that returned nullopt. _running drops even when the device isn't
// in the map, so a surplus call would let one speech too many in. A device's entry goes with its
// last speech.
void SpeechCount::leave(const std::string &device) {
    std::lock_guard lock(_mutex);
    const auto it = _by_device.find(device);
    if (it != _by_device.end() && --it->second <= 0)
        _by_device.erase(it);
    --_running;
}

// Counts devices not yet forgotten, which may include some that have been silent for more than a
// minute.
std::size_t RateLimiter::devices() {
    std::lock_guard lock(_mutex);
    return _seen.size();
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because the process may be confined to fewer cores than the
    // machine has. The fallback can report 0 when the number is unknown, hence the floor of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// The configured bound, else the local engine's own on the usable cores (a relay has none).
int local_socket_bound(const Config &config, const Engines &engines) {
    // An upstream for either language is enough to count as a relay. This comes before the
    // configured bound, which therefore has no effect on a relay or without a speech recognition
    // engine.
    if (!engines.stt || engines.stt->upstream("en") || engines.stt->upstream("de"))
        return 0;
    if (config.limits.stt_max_local_sockets > 0)
        return config.limits.stt_max_local_sockets;
    return engines.stt->real_time_sockets(usable_cores());
}

} // namespace

// An access key file that is configured but unusable makes load_access_key() throw, so no Api
// comes into being without the key it was meant to ask for. The engines are moved into _engines,
// which is why the socket bound is worked out from the member and not from the parameter.
Api::Api(const Config &config, Engines engines, std::string token_secret,
         std::string previous_secret)
    : _config(config)
    , _access_key(config.access_key_file.empty() ? std::string()
                                                 : load_access_key(config.access_key_file))
    , _engines(std::move(engines))
    , _tokens(std::move(token_secret), std::chrono::seconds(config.token_ttl_seconds))
    , _limits(make_limit_store(config))
    , _speech(config.limits.max_speech_requests, config.limits.max_speech_per_device)
    , _local_speech(local_socket_bound(config, _engines)) {
    if (_local_speech.most() > 0)
        log_line("INFO", "local speech: " + std::to_string(_local_speech.most()) +
                             " sockets at once (" + std::to_string(usable_cores()) +
                             " cores usable)");
    // Tokens issued under the former secret stay usable across a change of secret. One token
    // lifetime is enough: with 600 s, a token issued just before the change has run out 600 s
    // later.
    if (!previous_secret.empty())
        _tokens.accept_previous(std::move(previous_secret),
                                std::chrono::system_clock::now() +
                                    std::chrono::seconds(config.token_ttl_seconds));
}

// An empty _access_key means that none is configured, and every request passes. A repeated header
// is refused before any comparison, so it can't matter which of its values would be read.
std::optional<Response> Api::_refuse_without_key(const Request &r) const {
    if (_access_key.empty())
        return std::nullopt;
    if (r.repeats(wire::ACCESS_HEADER) ||
        !access_key_matches(_access_key, r.header(wire::ACCESS_HEADER)))
        return error_response(401, "this service answers its own user only: the access key "
                                   "is missing or wrong");
    return std::nullopt;
}

// The checks run from the access key over the identity header and the body to the token limit, so
// a malformed request is answered before it counts against the device's limit.
Response Api::authorize(const Request &r, TokenKind kind) {
    if (auto refused = _refuse_without_key(r))
        return *refused;
    if (r.repeats(wire::DEVICE_ID_HEADER))
        return error_response(400, std::string(wire::DEVICE_ID_HEADER) + " given more than once");
    const std::string header_device = r.header(wire::DEVICE_ID_HEADER);
    json body;
    try {
        body = json::parse(r.body);
    } catch (const std::exception &) {
        return error_response(400, "body is not JSON");
    }
    if (!body.is_object() || !body.contains("deviceId") || !body.at("deviceId").is_string())
        return error_response(400, "body needs a deviceId text");
    const std::string device = body.at("deviceId").get<std::string>();
    if (!valid_device_id(device))
        return error_response(400, "deviceId is not a valid device identifier");
    // The id in the body must equal the one in the header, so the token is issued for the same
    // device that the header names.
    if (header_device != device)
        return error_response(400,
                              "deviceId and " + std::string(wire::DEVICE_ID_HEADER) + " differ");

    // Scripted scenarios may stand in for the token endpoints.
    const json &scenarios = _config.scenarios;
    // The device's own scenario goes before "default". contains() is false on JSON that is no
    // object, so a configuration without scenarios ends in nullptr.
    const json *scenario = scenarios.contains(device)      ? &scenarios.at(device)
                           : scenarios.contains("default") ? &scenarios.at("default")
                                                           : nullptr;
    if (scenario && scenario->contains("authorize")) {
        // Members left out take defaults: status 200, JSON, an empty body, no delay. A scripted
        // answer returns before the limit store is asked and so uses up none of the device's
        // tokens.
        const json &a = scenario->at("authorize");
        Response scripted{a.value("status", 200),
                          a.value("content_type", "application/json"),
                          a.value("body", ""),
                          {}};
        scripted.delay_ms = a.value("delay_ms", 0);
        return scripted;
    }

    if (const LimitVerdict v = _limits->token(device); !v.ok) {
        Response res = error_response(v.status, v.reason);
        // Just the 429 tells the client how long to wait; a refusal with another status goes out
        // without the header.
        if (v.status == 429)
            res.headers["Retry-After"] = "60";
        return res;
    }
    return {200, "application/json", json{{"token", _tokens.issue(device, kind)}}.dump(), {}};
}

// Checks the access key, then the identity, then the token, and writes *device_id once all of them
// have passed. transcription_allowed both opens the query as a source of identity and is handed to
// the token check.
std::optional<Response> Api::admit(const Request &r, bool transcription_allowed,
                                   std::string *device_id) {
    if (auto refused = _refuse_without_key(r))
        return refused;
    for (const char *name : {wire::DEVICE_ID_HEADER, wire::TOKEN_HEADER})
        if (r.repeats(name))
            return error_response(400, std::string(name) + " given more than once");
    std::string device = r.header(wire::DEVICE_ID_HEADER);
    std::string token = r.header(wire::TOKEN_HEADER);
    if (transcription_allowed) { // the socket: the query carries them too
        const auto q = query_parameters(r.target);
        auto get = [&](const char *k) {
            auto it = q.find(k);
            return it == q.end() ? std::string() : it->second;
        };
        const std::string qdevice = get("deviceId"), qtoken = get("token");
        if (device.empty())
            device = qdevice;
        if (token.empty())
            token = qtoken;
        // A value filled in from the query equals itself here, so this refuses true disagreement
        // alone: header "a" with query "b" gives 400, while query "b" without a header is taken as
        // "b".
        if ((!qdevice.empty() && qdevice != device) || (!qtoken.empty() && qtoken != token))
            return error_response(400, "query and identity headers differ");
    }
    if (!valid_device_id(device))
        return error_response(400, std::string(wire::DEVICE_ID_HEADER) + " is missing or invalid");
    // The token is checked together with the device, so the id has to be settled and valid before
    // this.
    const TokenCheck check = _tokens.check(token, device, transcription_allowed);
    if (!check.ok)
        return error_response(401, check.reason);
    *device_id = device;
    return std::nullopt;
}

// Characters of UTF-8 text (bytes that don't continue a character).
static std::size_t characters(const std::string &text) {
    std::size_t n = 0;
    // The two top bits of a continuation byte are 10. In "é" (C3 A9), C3 & C0 is C0 and counts, A9
    // & C0 is 80 and doesn't: one character.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

namespace {

// The earlier turns of a conversation, newest first kept while they fit in `budget`
// characters; turns without a question or an answer (a failed one) are left out. A turn whose
// answer broke off says so ("cut": true).
std::optional<std::vector<Turn>> history_of(const json &body, std::size_t budget) {
    // No history is an empty list, whereas nullopt stands for a malformed one, which the caller
    // answers with 400.
    if (!body.contains("history") || body.at("history").is_null())
        return std::vector<Turn>();
    const json &h = body.at("history");
    if (!h.is_array())
        return std::nullopt;
    std::vector<Turn> turns;
    for (const json &t : h) {
        // One malformed turn refuses the whole history instead of being left out, so the client
        // learns of it.
        if (!t.is_object() || !t.contains("question") || !t.at("question").is_string() ||
            !t.contains("answer") || !t.at("answer").is_string() ||
            (t.contains("cut") && !t.at("cut").is_boolean()))
            return std::nullopt;
        turns.push_back({t.at("question").get<std::string>(), t.at("answer").get<std::string>(),
                         t.value("cut", false)});
    }
    // Removed before the budget is counted, so that a long question without an answer doesn't push
    // out older complete turns.
    std::erase_if(turns, [](const Turn &t) { return t.question.empty() || t.answer.empty(); });
    std::size_t used = 0;
    auto first_kept = turns.end();
    // Walks back from the newest turn and stops at the first that doesn't fit, so what is kept is
    // an unbroken end of the conversation. With a budget of 100 and sizes 30, 80, 50 from old to
    // new, 50 fits, 130 doesn't, and the 30 goes too although it would have fitted.
    while (first_kept != turns.begin()) {
        const auto &t = *std::prev(first_kept);
        const std::size_t size = characters(t.question) + characters(t.answer);
        if (used + size > budget)
            break;
        used += size;
        --first_kept;
    }
    // The kept turns stay in their order, oldest first.
    turns.erase(turns.begin(), first_kept);
    return turns;
}

// A NUL character (JSON's \u0000) in a text: no one types or says one, and the engines take
// their texts as C strings (llama's chat template, espeak-ng, flite), which would end the
// text there without a word. Such a request is refused with its reason, never cut.
bool holds_nul(const std::string &text) {
    return text.find('\0') != std::string::npos;
}

// Returns an optional so that the parsers can pass it on directly as their own refusal.
std::optional<Response> nul_refusal(const std::string &what) {
    return error_response(400, what + " holds a NUL character (\\u0000)");
}

// Every turn of the history as sent, the ones its budget would leave out included.
bool history_holds_nul(const json &body) {
    if (!body.contains("history") || !body.at("history").is_array())
        return false;
    for (const json &t : body.at("history"))
        for (const char *k : {"question", "answer"})
            if (t.is_object() && t.contains(k) && t.at(k).is_string() &&
                holds_nul(t.at(k).get_ref<const std::string &>()))
                return true;
    return false;
}

} // namespace

// Shape and known keys come first, then the history, NUL characters, an empty question and the
// sizes. *out is written after the last check, so a refused request leaves it untouched.
// question_needed is false for reading ahead, when the question may not have been spoken yet.
std::optional<Response> Api::parse_answer(const Request &r, const std::string &device_id,
                                          AnswerRequest *out, bool question_needed) const {
    json body;
    try {
        body = json::parse(r.body);
    } catch (const std::exception &) {
        return error_response(400, "body is not JSON");
    }
    // Gives nullopt for a missing member, null or another type. The is_object() test covers a body
    // that is valid JSON but a list or a number, on which at() would throw.
    auto text = [&](const char *k) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(k) || !body.at(k).is_string())
            return std::nullopt;
        return body.at(k).get<std::string>();
    };
    // Context members are optional: missing or null is none.
    auto optional_text = [&](const char *k) -> std::optional<std::string> {
        // A body that is no object counts as empty here, but the check of the four required texts
        // has already refused it by the time this runs.
        if (!body.is_object() || !body.contains(k) || body.at(k).is_null())
            return std::string();
        return text(k);
    };
    const auto question = text("question"), language = text("language"), mode = text("mode"),
               length = text("length");
    if (!question || !language || !mode || !length)
        return error_response(400, "body needs question, language, mode and length texts");
    if (!is_language(*language) || !is_option(*mode, {"interview", "everyday", "quiz"}) ||
        !is_option(*length, {"short", "medium", "long"}))
        return error_response(400, "language, mode or length is not a known key");
    const auto background = optional_text("background"), screen = optional_text("screen");
    if (!background || !screen)
        return error_response(400, "background and screen must be texts");
    // Empty or missing: the answer in the language spoken, no key points.
    const auto answer_language = optional_text("answer_language"),
               key_points_language = optional_text("key_points_language");
    if (!answer_language || !key_points_language ||
        (!answer_language->empty() && !is_language(*answer_language)) ||
        (!key_points_language->empty() && !is_language(*key_points_language)))
        return error_response(400, "answer_language and key_points_language must be empty or "
                                   "a known language");
    // A history over its limit is shortened to its newest turns, unlike the background and the
    // screen text, which are refused with 413 when too long.
    auto history = history_of(body, static_cast<std::size_t>(_config.limits.max_history_chars));
    if (!history)
        return error_response(400, "history must be a list of question and answer texts");
    if (holds_nul(*question))
        return nul_refusal("question");
    if (holds_nul(*background))
        return nul_refusal("background");
    if (holds_nul(*screen))
        return nul_refusal("screen text");
    if (history_holds_nul(body))
        return nul_refusal("history");
    // A screen alone is a question too: what it shows is asked.
    if (question_needed && question->empty() && screen->empty())
        return error_response(400, "question is empty");
    // Limits count characters, not bytes, and a text exactly at its limit passes.
    const auto over = [](const std::string &t, int limit) {
        return characters(t) > static_cast<std::size_t>(limit);
    };
    if (over(*background, _config.limits.max_background_chars))
        return error_response(413, "background longer than " +
                                       std::to_string(_config.limits.max_background_chars) +
                                       " characters");
    if (over(*screen, _config.limits.max_screen_chars))
        return error_response(413, "screen text longer than " +
                                       std::to_string(_config.limits.max_screen_chars) +
                                       " characters");
    *out = {*question, *language,           *mode,       *length,
            device_id, std::move(*history), *background, *screen};
    // Set after the assignment above, which replaces the whole request and would wipe them.
    out->answer_language = *answer_language;
    out->key_points_language = *key_points_language;
    return std::nullopt;
}

// Lets the answer engine read a request's prompt before the question is complete. It passes the
// same checks as a real answer request except for the empty question. The reply is 204 with or
// without an answer engine, so it doesn't tell the client whether anything was read.
Response Api::read_prompt_ahead(const Request &r) {
    std::string device;
    if (auto refused = admit(r, false, &device))
        return *refused;
    AnswerRequest request;
    if (auto refused = parse_answer(r, device, &request, false))
        return *refused;
    if (_engines.answers)
        _engines.answers->read_ahead(request);
    return {204, "", "", {}};
}

// Runs between admit() and SpeechCount::enter(), so a body that is refused takes up no place among
// the running speeches.
std::optional<Response> Api::parse_speech(const Request &r, const std::string &device_id,
                                          SpeechRequest *out) const {
    // Checked before the body: the synthesis that follows uses the engine pointer without testing
    // it again.
    if (!_engines.tts)
        return error_response(503, "no speech engine is configured");
    json body;
    try {
        body = json::parse(r.body);
    } catch (const std::exception &) {
        return error_response(400, "body is not JSON");
    }
    if (!body.is_object() || !body.contains("text") || !body.at("text").is_string() ||
        !body.contains("language") || !body.at("language").is_string())
        return error_response(400, "body needs text and language texts");
    const std::string language = body.at("language").get<std::string>();
    if (!is_language(language))
        return error_response(400, "language is not a known key");
    std::string text = body.at("text").get<std::string>();
    if (holds_nul(text))
        return nul_refusal("text");
    const auto limit = static_cast<std::size_t>(_config.limits.max_speech_chars);
    // Measured in characters, so a text with umlauts may have more bytes than the limit. A text
    // that is too long is refused as a whole; none of it is spoken.
    if (characters(text) > limit)
        return error_response(413, "text longer than " + std::to_string(limit) +
                                       " characters: send it in parts");
    *out = {std::move(text), language, device_id};
    return std::nullopt;
}

} // namespace zelvora::server
