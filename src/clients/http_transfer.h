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

namespace zelvora {

class HttpTransfer {
public:
    // `on_data` receives the body as it arrives; returning false ends the transfer early
    // (perform then reports CURLE_WRITE_ERROR, which `stopped_by_reader` tells apart).
    HttpTransfer(CURL *curl, std::chrono::milliseconds timeout, const QString &ca_bundle,
                 std::function<bool(const char *, size_t)> on_data);

    // Aborts the transfer (within about a second) once `*flag` is true: a closing program
    // doesn't wait for a stream that may run for minutes.
    void cancel_on(const std::atomic<bool> *flag) { _cancel = flag; }

    // Performs the request. Returns curl's code; `error()` describes a failure.
    CURLcode perform();
    std::string error() const;
    long status() const;
    bool stopped_by_reader() const { return _stopped; }
    bool timed_out() const { return _timed_out; }
    bool cancelled() const { return _cancel && *_cancel; }

private:
    static size_t write(char *data, size_t size, size_t n, void *self);
    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL *_curl;
    std::chrono::milliseconds _timeout;
    std::function<bool(const char *, size_t)> _on_data;
    std::chrono::steady_clock::time_point _last_data;
    const std::atomic<bool> *_cancel = nullptr;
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

// curl_global_init once per process, before any thread uses curl.
void ensure_curl();

} // namespace zelvora
