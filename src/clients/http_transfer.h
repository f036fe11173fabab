#pragma once
// The libcurl set-up every client shares: certificate verification against the CA bundle,
// a connect time-out, and an idle watchdog so that the time-out bounds each wait for data
// rather than the whole exchange (CURLOPT_LOW_SPEED_TIME reacts seconds late).

#include <curl/curl.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelvora {

class HttpTransfer {
public:
    // `on_data` receives the body as it arrives; returning false ends the transfer early
    // (perform then reports CURLE_WRITE_ERROR, which `stopped_by_reader` tells apart).
    HttpTransfer(CURL *curl, std::chrono::milliseconds timeout, const QString &ca_bundle,
                 std::function<bool(const char *, size_t)> on_data);

    // Aborts the transfer (within 50 ms) once `*flag` is true: a closing program
    // doesn't wait for a stream that may run for minutes.
    // `also`: a second flag with the same effect (the caller's own stop beside the client's).
    void cancel_on(const std::atomic<bool> *flag, const std::atomic<bool> *also = nullptr) {
        _cancel = flag;
        _cancel_also = also;
    }

    // Performs the request. Returns curl's code; `error()` describes a failure.
    CURLcode perform();
    std::string error() const;
    long status() const;
    bool stopped_by_reader() const { return _stopped; }
    bool timed_out() const { return _timed_out; }
    bool cancelled() const { return (_cancel && *_cancel) || (_cancel_also && *_cancel_also); }

private:
    static size_t _write(char *data, size_t size, size_t n, void *self);
    static int _progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL *_curl;
    std::chrono::milliseconds _timeout;
    std::function<bool(const char *, size_t)> _on_data;
    std::chrono::steady_clock::time_point _last_data;
    const std::atomic<bool> *_cancel = nullptr;
    const std::atomic<bool> *_cancel_also = nullptr;
    bool _stopped = false;
    bool _timed_out = false;
    CURLcode _code = CURLE_OK;
    char _error[CURL_ERROR_SIZE] = {};
};

// A curl_slist that frees itself.
class Headers {
public:
    Headers() = default;
    ~Headers() { curl_slist_free_all(_list); }
    Headers(const Headers &) = delete;
    Headers &operator=(const Headers &) = delete;
    void add(const std::string &name, const std::string &value) {
        _list = curl_slist_append(_list, (name + ": " + value).c_str());
    }
    curl_slist *get() const { return _list; }

private:
    curl_slist *_list = nullptr;
};

// Loads libcurl where it is loaded on first use, and runs curl_global_init once per process.
// Returns why libcurl can't be used, or nothing when it can.
std::string ensure_curl();

// Why the loaded-on-first-use libcurl could not be loaded; empty when it was, or where the
// program is linked with it.
std::string curl_load_error();

// A refusal's reason from its body: the text of a JSON "error" member (the service's own
// refusals), else the body itself when it is a short line of text, else nothing.
std::string refusal_reason(const std::string &body);

// One POST with a JSON body, as the token calls, the answer stream and the speech fetch make
// it.
struct PostRequest {
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // in this order
    std::chrono::milliseconds timeout{15000}; // connection set-up, and each wait for data
    QString ca_bundle;                        // empty: the system trust store
    CURL *handle = nullptr;  // a handle to reuse, with its open connections; null: a fresh one
    CURLSH *share = nullptr; // shared DNS answers and TLS sessions; null: none
    const std::atomic<bool> *cancel = nullptr; // aborts the transfer once true; null: never
    const std::atomic<bool> *stop = nullptr;   // the same, the caller's own flag
};

struct PostResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string error; // the failure's text when code isn't CURLE_OK
    bool timed_out = false;
    bool stopped_by_reader = false;
};

// Performs the POST on the calling thread. `on_data` receives the body as it arrives with
// the response's status; returning false ends the transfer early.
PostResult http_post(const PostRequest &request,
                     const std::function<bool(long status, const char *, size_t)> &on_data);

} // namespace zelvora
