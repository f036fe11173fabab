// Relays to cloud (or local OpenAI-compatible) answer and speech providers, over libcurl on
// the engine pool's threads. Keys come from the environment or a file and never reach a log,
// an error text or a response.

#include "engines/engines.h"
#include "engines/provider_events.h"
#include "engines/step_channel.h"
#include "rules/api.h"
#include "rules/config.h"
#include "rules/prompts.h"
#include "wire.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zelvora::server {

using nlohmann::json;

namespace {

constexpr int kIdleSeconds = 60; // a provider silent this long is given up (idle_seconds)
// What is kept of an error body, 65536 bytes; excerpt() later shortens it much further.
constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;

// One provider's settings with the defaults filled in. `raw` keeps the whole configuration block
// for options that a single engine reads, such as voices, ca_file or keepalive_seconds.
struct Provider {
    std::string base_url, model, key;
    json raw;
    int idle_seconds = kIdleSeconds;
};

enum class Key { Required, Optional }; // local OpenAI-compatible servers take none

// Reads the block `name` under providers, with the caller's defaults for what is absent. A wrong
// setting throws here, while the engine is being made, and not at its first request; nlohmann's
// value() also throws for a member of the wrong type.
Provider provider(const Config &c, const char *name, const char *default_base,
                  const char *default_model, const char *default_key_env, Key key) {
    const json p = c.providers.value(name, json::object());
    Provider out;
    out.raw = p;
    out.base_url = p.value("base_url", default_base);
    // The engines append paths that begin with a slash, so a base ending in "/" would give
    // "//v1/...".
    while (!out.base_url.empty() && out.base_url.back() == '/')
        out.base_url.pop_back();
    out.model = p.value("model", default_model);
    out.idle_seconds = p.value("idle_seconds", kIdleSeconds);
    // With a limit of 0 the first progress check would already find the provider silent.
    if (out.idle_seconds < 1)
        throw std::runtime_error(std::string("providers.") + name +
                                 ".idle_seconds must be positive");
    const std::string key_env = p.value("key_env", default_key_env);
    out.key = load_secret(key_env.c_str(), p.value("key_file", ""));
    // An optional key may stay empty; the engines then leave out the authorization header.
    if (key == Key::Required && out.key.empty())
        throw std::runtime_error(std::string("the ") + name + " provider needs a key (" + key_env +
                                 " or providers." + name + ".key_file)");
    return out;
}

// The seconds the provider asks to wait, 0 when it names none. The answer belongs to the handle,
// so this must be called before curl_easy_cleanup().
long retry_after(CURL *curl) {
    curl_off_t seconds = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK)
        return 0;
    return static_cast<long>(seconds);
}

// A transfer that failed: the program is told the kind of failure only, since curl's own
// text names the provider's address, which the log keeps.
std::string transport_failure(const char *what, CURLcode code, const char *error) {
    // curl leaves the error buffer empty for some failures; its general text for the code then
    // stands in.
    log_line("WARNING",
             std::string(what) + " unreachable: " + (error[0] ? error : curl_easy_strerror(code)));
    return std::string(what) + " unreachable: " + curl_easy_strerror(code);
}

// The set-up every upstream POST shares: address, body, headers, no signals, a connect
// time-out and an error buffer. Returns the header list for the caller to free.
curl_slist *prepare_post(CURL *curl, const std::string &url,
                         const std::vector<std::string> &headers, const std::string &body,
                         char *error) {
    curl_slist *list = nullptr;
    // curl copies each header string, but the list itself must live until the transfer is over.
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl keeps this pointer and copies nothing, so `body` must outlive the transfer. No length
    // is given, so curl measures up to the first zero byte; dumped JSON has none, since it escapes
    // control characters.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Without this curl may use signals for time-outs, which doesn't work in a program with many
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // The buffer must stay valid as long as the handle uses it; both callers keep it on the stack
    // beside the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    return list;
}

// One streamed upstream request on a thread of its own; parsed steps queue up for next().
class RelayStream : public ChannelStream {
public:
    // parse: one upstream line to the steps it yields; sets `end` at the provider's end marker
    // and throws Refusal at the provider's error event.
    using Parser = std::function<std::vector<AnswerStep>(const std::string &line, bool &end)>;

    // Only stores the request. The strings become members because the transfer's thread reads them
    // after the caller has returned.
    RelayStream(std::string url, std::vector<std::string> headers, std::string body, Parser parse,
                std::string secret, int idle_seconds)
        : ChannelStream(std::make_shared<StepChannel>())
        , _url(std::move(url))
        , _headers(std::move(headers))
        , _body(std::move(body))
        , _parse(std::move(parse))
        , _secret(std::move(secret))
        , _idle_limit(std::chrono::seconds(idle_seconds))
        , _idle_seconds(idle_seconds) {}

    ~RelayStream() override {
        // The transfer waits in its poll: the wake ends that wait at once, so that streams
        // going together (at shutdown, say) don't each wait out a poll in turn.
        channel().cancel();
        // The cancel must come before the wake: woken first, the thread could find nothing
        // cancelled and go back into its poll.
        curl_multi_wakeup(_multi);
        // Not joinable when start() was never called. The join must come before the clean-up, as
        // run() uses the multi handle to its end.
        if (_thread.joinable())
            _thread.join();
        curl_multi_cleanup(_multi);
    }

    // Starts the request; a provider that can't be reached or refuses shows in next().
    void start() {
        // Apart from the constructor, so that the thread meets a finished object. To be called
        // once: assigning to a std::thread that is still joinable ends the program.
        _thread = std::thread([this] { run(); });
    }

private:
    // curl's write callback, run on the transfer's thread. Returning fewer bytes than were given
    // makes curl stop with a write error; 0 is used that way for a cancel, the end marker and an
    // error event.
    static size_t on_data(char *data, size_t size, size_t n, void *p) {
        auto *self = static_cast<RelayStream *>(p);
        // Any byte counts as a sign of life, so a provider's pings hold off the idle limit even
        // though they yield no step.
        self->_last_data = std::chrono::steady_clock::now();
        if (self->cancelled())
            return 0;
        long status = 0;
        curl_easy_getinfo(self->_curl, CURLINFO_RESPONSE_CODE, &status);
        if (!self->_announced && status < 400) {
            // A 2xx answer that isn't an event stream (a proxy's page, a non-streaming
            // answer) can't be relayed: it is kept as the failure's text.
            const char *type = nullptr;
            curl_easy_getinfo(self->_curl, CURLINFO_CONTENT_TYPE, &type);
            const std::string media = type ? type : "";
            // Compares the beginning only, so that a parameter such as "; charset=utf-8" after the
            // type is accepted.
            if (media.rfind("text/event-stream", 0) != 0) {
                // An empty `_not_stream` means that nothing is wrong, so a missing type needs a
                // text of its own.
                self->_not_stream = media.empty() ? "no content type" : media;
                status = 0;
            }
        }
        if (status >= 400 || !self->_not_stream.empty()) {
            // The inner min keeps the unsigned subtraction from wrapping. With 65000 bytes kept,
            // 536 more fit; the rest is dropped but reported as taken, so that the transfer still
            // ends normally.
            const size_t room =
                kErrorBodyLimit - std::min(kErrorBodyLimit, self->_error_body.size());
            self->_error_body.append(data, std::min(room, size * n));
            return size * n;
        }
        // From here on the provider has begun its answer, which changes how failure_of() words a
        // later silence or a lost connection.
        self->_announced = true;
        const bool more = self->_lines.feed({data, size * n}, [self](const std::string &line) {
            bool end = false;
            std::vector<AnswerStep> steps;
            try {
                steps = self->_parse(line, end);
            } catch (const Refusal &failure) { // the provider's error event
                // The exception must not travel through curl's C code, so it is stored here, and
                // run() pushes it once the transfer is over.
                self->_failure = failure;
                self->_ended = true;
                return false;
            }
            if (end) {
                self->_ended = true;
                // The steps that came with the end marker, such as the stop event, go out in the
                // same push that closes the channel.
                self->channel().push(std::move(steps), true);
                return false; // nothing after the end marker is read
            }
            self->channel().push(std::move(steps));
            return true;
        });
        // False from feed() means that the stream ended or failed by its own event; the 0 then
        // stops the transfer instead of waiting for the provider to close.
        return more ? size * n : 0;
    }

    // curl calls this during the transfer, also while no data moves. A result other than 0 aborts
    // it, so both a cancel and the idle limit take effect without a byte arriving.
    static int on_progress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto *self = static_cast<RelayStream *>(p);
        if (self->cancelled())
            return 1;
        // The time runs from the start of the request or the last data, so a slow connect and a
        // slow first byte count too. At a limit of 60 s, a silence of 61 s ends the transfer.
        if (std::chrono::steady_clock::now() - self->_last_data <= self->_idle_limit)
            return 0;
        self->_idle_expired = true; // the abort is the provider's slowness, not a fault
        return 1;
    }

    bool cancelled() { return channel().cancelled(); }

    // The thread's whole life: set up, transfer, then judge the result. A good end was already
    // pushed by on_data(), so the channel is closed here for failures only.
    void run() {
        _curl = curl_easy_init();
        char error[CURL_ERROR_SIZE] = {};
        curl_slist *list = prepare_post(_curl, _url, _headers, _body, error);
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &RelayStream::on_data);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &RelayStream::on_progress);
        curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
        // curl leaves progress calls off by default; without this line on_progress() would not run
        // and the idle limit would have no effect.
        curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
        // Starts the idle clock. Left at its default, the time would lie far in the past and the
        // first check could give the provider up at once.
        _last_data = std::chrono::steady_clock::now();
        const CURLcode code = perform();
        long status = 0;
        // Status and Retry-After are read while the handle still exists; curl_easy_cleanup() below
        // frees them.
        curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
        const long wait = retry_after(_curl);
        curl_slist_free_all(list);
        const std::optional<Refusal> failure = failure_of(code, status, wait, error);
        curl_easy_cleanup(_curl);
        _curl = nullptr;
        // After some steps the failure ends the stream with its reason (an error event).
        if (failure)
            channel().push({}, true, *failure);
    }

    // Why the transfer ended without the provider's end marker; nothing when it has it.
    std::optional<Refusal> failure_of(CURLcode code, long status, long wait, const char *error) {
        // The order of these checks matters: from the most telling cause to the vaguest. An HTTP
        // refusal comes first; a 401, say, reaches the program as 502 with "HTTP 401" and the
        // provider's message in the text.
        if (status >= 400) {
            Refusal r(program_status(status), "answer provider refused: HTTP " +
                                                  std::to_string(status) + ": " +
                                                  excerpt(_error_body, _secret));
            r.retry_after = wait;
            return r;
        }
        if (!_not_stream.empty())
            return Refusal(502, "answer provider sent no event stream (HTTP " +
                                    std::to_string(status) + ", " + _not_stream +
                                    "): " + excerpt(_error_body, _secret));
        // Must come before the check of `_ended`, since on_data() sets both for an error event.
        if (_failure)
            return _failure;
        // Must come before any look at `code`: on_data() stops the transfer after the end marker,
        // so curl reports a write error for a complete answer.
        if (_ended)
            return std::nullopt;
        const std::string seconds = std::to_string(_idle_seconds);
        // Also ahead of `code`, which would show no more than an abort by callback.
        if (_idle_expired)
            return Refusal(504, _announced ? "answer provider went silent for " + seconds + " s"
                                           : "answer provider too slow: no answer within " +
                                                 seconds + " s");
        if (!_announced && code != CURLE_OK)
            return Refusal(502, transport_failure("answer provider", code, error));
        // Part of the answer has arrived, so the text speaks of a lost connection. The log gets
        // curl's detailed message, the program the general one.
        if (code != CURLE_OK) {
            log_line("WARNING", std::string("answer provider connection lost: ") +
                                    (error[0] ? error : curl_easy_strerror(code)));
            return Refusal(502, std::string("answer provider connection lost: ") +
                                    curl_easy_strerror(code));
        }
        // The provider closed in good order but sent no end marker: the answer may be cut short
        // and must not pass for a whole one.
        return Refusal(502, "answer provider ended the answer without its end");
    }

    // The transfer, in a multi handle of its own so that a cancel can wake its wait.
    CURLcode perform() {
        curl_multi_add_handle(_multi, _curl);
        CURLcode code = CURLE_OK;
        // Starts at 1 so that the transfer is driven at least once; curl then sets it to 0 when
        // the transfer is over.
        for (int running = 1; running;) {
            if (curl_multi_perform(_multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // Looked at just before the wait. A wake that comes between this check and the poll
            // isn't lost: curl lets the next poll return at once.
            if (running && cancelled()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // The wait is at most 1000 ms, so the idle limit is checked about once a second even
            // if the socket stays quiet.
            if (running)
                curl_multi_poll(_multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        // The transfer's own result comes as a message, which must be read before the handle is
        // removed. After a cancel there is none as a rule, and the code set above stands.
        while (CURLMsg *m = curl_multi_info_read(_multi, &left))
            if (m->msg == CURLMSG_DONE)
                code = m->data.result;
        // The easy handle has to leave the multi handle before run() cleans it up.
        curl_multi_remove_handle(_multi, _curl);
        return code;
    }

    std::string _url;
    std::vector<std::string> _headers;
    std::string _body;
    Parser _parse;
    // The key again, apart from the headers, so that excerpt() can mask it if a provider repeats
    // it in an error body.
    std::string _secret;
    // The limit in two forms: a duration to compare with, and the plain number for the error text.
    const std::chrono::steady_clock::duration _idle_limit;
    const int _idle_seconds;
    // Made and freed by run(); on_data() reads the status and the content type from it.
    CURL *_curl = nullptr;
    // Made with the object and not in run(), so that the destructor can wake it however far the
    // thread has come.
    CURLM *_multi = curl_multi_init();
    std::thread _thread;
    // This and the fields below that record the transfer's course are used on its thread alone and
    // need no lock; steps and cancels cross threads through the channel.
    bool _announced = false;
    bool _ended = false;
    bool _idle_expired = false;
    std::string _not_stream;         // a 2xx answer's media type when it isn't an event stream
    std::optional<Refusal> _failure; // the provider's error event
    EventLines _lines;
    std::string _error_body;
    std::chrono::steady_clock::time_point _last_data;
};

// Answers over the Messages API: the system prompt is a member of its own beside the messages, and
// the key goes into x-api-key.
class AnthropicAnswers : public AnswerEngine {
public:
    explicit AnthropicAnswers(Provider p)
        : _p(std::move(p)) {}
    // the transfer's wake-up pair (the provider's socket is in the connection's two)
    int descriptors_per_answer() const override { return 2; }
    // Returns as soon as the thread is started. The stream has its own copies of all it needs, so
    // it doesn't depend on this engine's members.
    std::unique_ptr<AnswerStream> start(const AnswerRequest &r) override {
        const AnswerPrompt prompt = answer_prompt(r);
        // Begun as an array, so that a prompt without messages is sent as [] and not as null.
        json messages = json::array();
        for (const ChatMessage &m : prompt.messages)
            messages.push_back({{"role", m.role}, {"content", m.content}});
        const json body = {{"model", _p.model},
                           {"max_tokens", max_tokens(r.length)},
                           {"system", prompt.system},
                           {"messages", std::move(messages)},
                           {"stream", true}};
        auto stream = std::make_unique<RelayStream>(
            _p.base_url + "/v1/messages",
            std::vector<std::string>{"x-api-key: " + _p.key, "anthropic-version: 2023-06-01",
                                     "content-type: application/json", "accept: text/event-stream"},
            body.dump(), parse_anthropic, _p.key, _p.idle_seconds);
        stream->start();
        return stream;
    }

private:
    Provider _p;
};

class OpenAIAnswers : public AnswerEngine {
public:
    explicit OpenAIAnswers(Provider p)
        : _p(std::move(p)) {}
    // the transfer's wake-up pair (the provider's socket is in the connection's two)
    int descriptors_per_answer() const override { return 2; }
    std::unique_ptr<AnswerStream> start(const AnswerRequest &r) override {
        const AnswerPrompt prompt = answer_prompt(r);
        // This API has no separate member for the system prompt, so it goes first in the list,
        // ahead of the conversation.
        json messages = json::array({{{"role", "system"}, {"content", prompt.system}}});
        for (const ChatMessage &m : prompt.messages)
            messages.push_back({{"role", m.role}, {"content", m.content}});
        const json body = {{"model", _p.model},
                           {"stream", true},
                           {"max_tokens", max_tokens(r.length)},
                           {"messages", std::move(messages)}};
        std::vector<std::string> headers{"content-type: application/json",
                                         "accept: text/event-stream"};
        // A local server may run without a key; an empty bearer token is not sent.
        if (!_p.key.empty())
            headers.push_back("authorization: Bearer " + _p.key);
        auto stream =
            std::make_unique<RelayStream>(_p.base_url + "/v1/chat/completions", std::move(headers),
                                          body.dump(), parse_openai, _p.key, _p.idle_seconds);
        stream->start();
        return stream;
    }

private:
    Provider _p;
};

// Write callback for post(): appends each piece to the string and reports all of it as taken,
// since a smaller number would abort the transfer.
size_t collect(char *d, size_t s, size_t n, void *out) {
    static_cast<std::string *>(out)->append(d, s * n);
    return s * n;
}

// One blocking POST; the body on success, Refusal(502) otherwise.
std::string post(const std::string &url, const std::vector<std::string> &headers,
                 const std::string &body, const char *what, const std::string &secret) {
    CURL *curl = curl_easy_init();
    std::string out;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist *list = prepare_post(curl, url, headers, body, error);
    // A limit on the whole request, unlike the idle limit of the streams; a provider's
    // idle_seconds plays no part here.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const long wait = retry_after(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // A time-out becomes 504, so the program can tell it from an unreachable provider, which gives
    // 502.
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw Refusal(504, std::string(what) + " too slow: no answer within 60 s");
    if (code != CURLE_OK)
        throw Refusal(502, transport_failure(what, code, error));
    // An HTTP error is a successful transfer to curl, so the status needs its own check. A 429 or
    // 503 keeps its number through program_status() and carries the provider's waiting time.
    if (status >= 400) {
        Refusal r(program_status(status), std::string(what) + " refused: HTTP " +
                                              std::to_string(status) + ": " + excerpt(out, secret));
        r.retry_after = wait;
        throw r;
    }
    return out;
}

// The configured voice for the language, else a default: `de` for German, `en` for every other
// language. With voices set to {"de": "anna"}, "de" gives "anna" and "fr" gives `en`.
std::string voice_for(const Provider &p, const std::string &language, const char *de,
                      const char *en) {
    const json voices = p.raw.value("voices", json::object());
    return voices.value(language, std::string(language == "de" ? de : en));
}

// OpenAI-compatible /v1/audio/speech with response_format pcm: 24 kHz mono s16le.
class OpenAISpeech : public TtsEngine {
public:
    explicit OpenAISpeech(Provider p)
        : _p(std::move(p)) {}
    // Blocks until the whole audio is there and returns the response body as it came. The third
    // argument is not used.
    std::string synthesize(const std::string &text, const std::string &language,
                           const std::string &) override {
        std::vector<std::string> headers{"content-type: application/json"};
        if (!_p.key.empty())
            headers.push_back("authorization: Bearer " + _p.key);
        const json body = {{"model", _p.model},
                           {"input", text},
                           {"voice", voice_for(_p, language, "alloy", "alloy")},
                           {"response_format", "pcm"}};
        return post(_p.base_url + "/v1/audio/speech", headers, body.dump(), "speech provider",
                    _p.key);
    }

private:
    Provider _p;
};

// ElevenLabs text-to-speech with output_format=pcm_24000.
class ElevenLabsSpeech : public TtsEngine {
public:
    explicit ElevenLabsSpeech(Provider p)
        : _p(std::move(p)) {}
    std::string synthesize(const std::string &text, const std::string &language,
                           const std::string &) override {
        // The voice is part of the path here, while the model goes into the body.
        const std::string voice =
            voice_for(_p, language, "21m00Tcm4TlvDq8ikWAM", "21m00Tcm4TlvDq8ikWAM");
        const json body = {{"text", text}, {"model_id", _p.model}};
        return post(_p.base_url + "/v1/text-to-speech/" + voice + "?output_format=pcm_24000",
                    {"content-type: application/json", "xi-api-key: " + _p.key}, body.dump(),
                    "speech provider", _p.key);
    }

private:
    Provider _p;
};

// Deepgram's live endpoint: the service relays the program's socket to it frame by frame.
class DeepgramStt : public SttEngine {
public:
    // Takes the address apart once, so that a wrong one fails when the engine is made and
    // upstream() has little left to do.
    explicit DeepgramStt(Provider p)
        : _p(std::move(p)) {
        const std::string &url = _p.base_url;
        const auto scheme_end = url.find("://");
        const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
        // An address without "://" has an empty scheme and is refused here too, so `scheme_end` is
        // a real position below.
        if (scheme != "wss" && scheme != "ws")
            throw std::runtime_error("providers.deepgram.base_url must start with wss:// or ws://");
        _base.tls = scheme == "wss";
        const std::string rest = url.substr(scheme_end + 3);
        const auto slash = rest.find('/');
        const std::string authority = rest.substr(0, slash);
        _prefix = slash == std::string::npos ? "" : rest.substr(slash);
        const auto colon = authority.rfind(':');
        // The last colon marks a port unless a "]" follows it: then it lies inside a bracketed
        // IPv6 host. "host:8443" gives "host" and "8443".
        if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
            _base.host = authority.substr(0, colon);
            _base.port = authority.substr(colon + 1);
        } else {
            _base.host = authority;
            _base.port = _base.tls ? "443" : "80";
        }
        // A colon with nothing after it leaves the port empty and is refused. So is a "?" or "#"
        // in the path, because upstream() appends its own path and query there.
        if (_base.host.empty() || _base.port.empty() ||
            _base.port.find_first_not_of("0123456789") != std::string::npos ||
            _prefix.find_first_of("?#") != std::string::npos)
            throw std::runtime_error("providers.deepgram.base_url is not a usable address");
        _base.headers = {{"Authorization", "Token " + _p.key}};
        _base.ca_file = _p.raw.value("ca_file", "");
        _base.secret = _p.key;
        const double keepalive = _p.raw.value("keepalive_seconds", 3.0);
        // Written as a negation so that a value that is no number would fail as well.
        if (!(keepalive > 0 && keepalive <= 60))
            throw std::runtime_error("providers.deepgram.keepalive_seconds must be in (0, 60]");
        // Fractions of a second count: 2.5 becomes 2500 ms, and the default 3000 ms.
        _base.keepalive = std::chrono::milliseconds(static_cast<long>(keepalive * 1000));
    }

    // This engine works through upstream() alone; a call here is a mistake in the program, hence
    // logic_error.
    std::unique_ptr<SttSession> open(const std::string &, const std::string &) override {
        throw std::logic_error("the Deepgram relay has no local session");
    }

    // Each call fills in a copy of `_base`, which stays as the constructor left it. Model and
    // language are encoded so that an "&" in them can't begin another parameter. The query fixes
    // the audio as 16 kHz mono linear16, so the audio sent must have that form.
    std::optional<SttUpstream> upstream(const std::string &language) const override {
        SttUpstream u = _base;
        u.target = _prefix + "/v1/listen?model=" + percent_encode(_p.model) +
                   "&language=" + percent_encode(language) +
                   "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                   "&punctuate=true&smart_format=true";
        return u;
    }

private:
    Provider _p;
    // What is the same for every session; the target, which depends on the language, is set per
    // call.
    SttUpstream _base;
    // The path of the configured address, put before /v1/listen; empty when the address has none.
    std::string _prefix;
};

} // namespace

// Throws when the key is missing or the address is wrong, so a caller that gets an engine has one
// with complete settings. The default address is wss, as the constructor demands.
std::unique_ptr<SttEngine> make_deepgram_stt(const Config &c) {
    return std::make_unique<DeepgramStt>(provider(c, "deepgram", "wss://api.deepgram.com", "nova-2",
                                                  "DEEPGRAM_API_KEY", Key::Required));
}

std::unique_ptr<AnswerEngine> make_anthropic_answers(const Config &c) {
    return std::make_unique<AnthropicAnswers>(provider(c, "anthropic", "https://api.anthropic.com",
                                                       "claude-sonnet-4-5", "ANTHROPIC_API_KEY",
                                                       Key::Required));
}

// The key is optional because base_url may name a local server that takes none.
std::unique_ptr<AnswerEngine> make_openai_answers(const Config &c) {
    return std::make_unique<OpenAIAnswers>(provider(
        c, "openai", "https://api.openai.com", "gpt-4o-mini", "OPENAI_API_KEY", Key::Optional));
}

// Has its own block, openai_speech, so speech can use another server than the answers; by default
// both read their key from the same variable.
std::unique_ptr<TtsEngine> make_openai_speech(const Config &c) {
    return std::make_unique<OpenAISpeech>(provider(c, "openai_speech", "https://api.openai.com",
                                                   "gpt-4o-mini-tts", "OPENAI_API_KEY",
                                                   Key::Optional));
}

// Without a configured key this throws, as there is no local server to fall back on.
std::unique_ptr<TtsEngine> make_elevenlabs_speech(const Config &c) {
    return std::make_unique<ElevenLabsSpeech>(provider(c, "elevenlabs", "https://api.elevenlabs.io",
                                                       "eleven_multilingual_v2",
                                                       "ELEVENLABS_API_KEY", Key::Required));
}

} // namespace zelvora::server
