#include "clients/http_transfer.h"

#include "clients/service_access.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace zelvora {

#ifndef ZELVORA_LOAD_CURL
std::string curl_load_error() {
    return {};
}
#endif

std::string ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_load_error();
}

HttpTransfer::HttpTransfer(CURL *curl, std::chrono::milliseconds timeout, const QString &ca_bundle,
                           std::function<bool(const char *, size_t)> on_data)
    : _curl(curl)
    , _timeout(timeout)
    , _on_data(std::move(on_data)) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_bundle.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.toLocal8Bit().constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransfer::_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, _error);
}

namespace {
// How often a running transfer looks at its cancel flags while nothing happens on its socket.
constexpr int kCancelPollMs = 50;
} // namespace

// The transfer runs in a multi handle of its own that is polled every 50 ms: a cancel (the
// window closing) then ends it at once, whatever the peer does. With curl_easy_perform the
// progress callback, the only place to notice it, comes about once a second while a
// connection or an answer waits.
CURLcode HttpTransfer::perform() {
    _last_data = std::chrono::steady_clock::now();
    _error[0] = '\0';
    CURLM *multi = curl_multi_init();
    if (!multi) {
        _code = CURLE_FAILED_INIT;
        curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, nullptr);
        return _code;
    }
    curl_multi_add_handle(multi, _curl);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
    }
    curl_multi_remove_handle(multi, _curl);
    curl_multi_cleanup(multi);
    _code = result;
    curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, nullptr);
    return _code;
}

std::string HttpTransfer::error() const {
    if (cancelled())
        return "the transfer was cancelled";
    if (_timed_out)
        return "Read timed out: no data for " +
               std::to_string(_timeout.count() / 1000.0).substr(0, 4) + " s";
    if (_error[0])
        return _error;
    return curl_easy_strerror(_code);
}

long HttpTransfer::status() const {
    long status = 0;
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

size_t HttpTransfer::_write(char *data, size_t size, size_t n, void *p) {
    auto *self = static_cast<HttpTransfer *>(p);
    self->_last_data = std::chrono::steady_clock::now();
    if (self->cancelled())
        return 0;
    if (!self->_on_data(data, size * n)) {
        self->_stopped = true;
        return 0;
    }
    return size * n;
}

int HttpTransfer::_progress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *self = static_cast<HttpTransfer *>(p);
    if (self->cancelled())
        return 1;
    if (std::chrono::steady_clock::now() - self->_last_data > self->_timeout) {
        self->_timed_out = true;
        return 1; // aborts the transfer
    }
    return 0;
}

std::string refusal_reason(const std::string &body) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        const auto it = j.find("error");
        if (it != j.end() && it->is_string())
            return it->get<std::string>();
        if (it != j.end() && it->is_object() && it->value("message", nlohmann::json()).is_string())
            return it->value("message", std::string());
        return {};
    }
    const bool one_line = body.find_first_of("\r\n") == std::string::npos;
    return one_line && !body.empty() && body.size() <= 200 ? body : std::string();
}

PostResult http_post(const PostRequest &request,
                     const std::function<bool(long, const char *, size_t)> &on_data) {
    PostResult result;
    if (std::string failure = ensure_curl(); !failure.empty()) {
        result.code = CURLE_FAILED_INIT;
        result.error = std::move(failure);
        return result;
    }
    std::unique_ptr<CURL, void (*)(CURL *)> fresh(nullptr, curl_easy_cleanup);
    CURL *curl = request.handle;
    if (!curl) {
        fresh.reset(curl_easy_init());
        curl = fresh.get();
    }
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        result.error = "the HTTP client could not be created";
        return result;
    }
    Headers headers;
    for (const auto &[name, value] : request.headers)
        headers.add(name, value);
    if (const std::string key = service_key_for(request.url); !key.empty())
        headers.add(wire::ACCESS_HEADER, key);
    long status = 0;
    HttpTransfer transfer(curl, request.timeout, request.ca_bundle,
                          [&](const char *data, size_t n) {
                              if (status == 0)
                                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                              return on_data(status, data, n);
                          });
    transfer.cancel_on(request.cancel, request.stop);
    if (request.share)
        curl_easy_setopt(curl, CURLOPT_SHARE, request.share);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    result.code = transfer.perform();
    result.status = transfer.status();
    if (result.code != CURLE_OK)
        result.error = transfer.error();
    result.timed_out = transfer.timed_out();
    result.stopped_by_reader = transfer.stopped_by_reader();
    // The handle outlives this call when it is reused: it must not point at this call's parts.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    return result;
}

} // namespace zelvora
