#include "clients/backend.h"

#include "clients/http_transfer.h"
#include "core/logging.h"
#include "wire.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace zelvora {

// One libcurl share for DNS answers and TLS sessions, which libcurl lets threads share under
// the lock callbacks. Connections are not shared: libcurl does not support one connection
// cache across threads running at once. Each call takes an easy handle for itself from a
// small pool instead, and the handle's own connection is reused by the next call that takes
// it.
struct BackendClient::Session {
    std::once_flag share_once;
    CURLSH *share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::atomic<int> lock_counts[CURL_LOCK_DATA_LAST] = {};
    std::mutex pool_mutex;
    std::vector<CURL *> idle; // handles no call is using

    // An easy handle taken from the pool for one call, given back at the end.
    class Handle {
    public:
        explicit Handle(Session &session)
            : _session(session) {
            {
                std::lock_guard lock(session.pool_mutex);
                if (!session.idle.empty()) {
                    _curl = session.idle.back();
                    session.idle.pop_back();
                }
            }
            if (_curl)
                curl_easy_reset(_curl); // keeps its connections, forgets the last call's options
            else
                _curl = curl_easy_init();
        }
        ~Handle() {
            if (!_curl)
                return;
            std::lock_guard lock(_session.pool_mutex);
            _session.idle.push_back(_curl);
        }
        Handle(const Handle &) = delete;
        Handle &operator=(const Handle &) = delete;
        CURL *get() const { return _curl; }

    private:
        Session &_session;
        CURL *_curl = nullptr;
    };

    // Made at the first call rather than with the client, which the window makes before it
    // shows: libcurl is loaded on first use. Null when libcurl can't be used.
    CURLSH *shared() {
        std::call_once(share_once, [this] {
            share = curl_share_init(); // null when libcurl can't be loaded
            if (!share)
                return;
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        });
        return share;
    }
    ~Session() {
        for (CURL *curl : idle)
            curl_easy_cleanup(curl);
        if (share)
            curl_share_cleanup(share);
    }

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
        auto *session = static_cast<Session *>(self);
        session->locks[data].lock();
        ++session->lock_counts[data];
    }
    static void unlock(CURL *, curl_lock_data data, void *self) {
        static_cast<Session *>(self)->locks[data].unlock();
    }
};

BackendClient::BackendClient(QString base_url, int timeout, QString ca_bundle)
    : _base(std::move(base_url))
    , _timeout(timeout)
    , _ca_bundle(std::move(ca_bundle))
    , _session(std::make_unique<Session>()) {}

BackendClient::~BackendClient() = default;

int BackendClient::shared_lock_count(int data) const {
    return data >= 0 && data < CURL_LOCK_DATA_LAST ? _session->lock_counts[data].load() : 0;
}

nlohmann::json BackendClient::_post(const QString &path, const nlohmann::json &json_data,
                                    const std::map<std::string, std::string> &extra_headers) {
    PostRequest request;
    request.url = (_base + path).toStdString();
    request.body = json_data.dump();
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto &[name, value] : extra_headers)
        request.headers.emplace_back(name, value);
    request.timeout = std::chrono::seconds(_timeout);
    request.ca_bundle = _ca_bundle;
    request.cancel = &_cancelled;
    if (const std::string failure = ensure_curl(); !failure.empty())
        throw BackendException("Network error: " + failure, failure, FailureKind::transport);
    request.share = _session->shared();
    Session::Handle handle(*_session);
    if (!handle.get())
        throw BackendException("Network error: the HTTP client could not be created", {},
                               FailureKind::transport);
    request.handle = handle.get();

    std::string response;
    const PostResult result = http_post(request, [&](long, const char *data, size_t n) {
        response.append(data, n);
        return true;
    });
    if (result.code != CURLE_OK)
        throw BackendException("Network error: " + result.error, result.error,
                               result.timed_out ? FailureKind::timeout : FailureKind::transport);
    if (result.status >= 400 && result.status <= 599) {
        const std::string reason = refusal_reason(response);
        throw BackendException("HTTP " + std::to_string(result.status) + ": " +
                                   (reason.empty() ? response : reason),
                               {}, FailureKind::http_status, result.status);
    }
    return nlohmann::json::parse(response); // a body that isn't JSON throws the reader's error
}

AuthorizeResult BackendClient::_token_call(const char *path, const QString &device_id,
                                           const char *log_line) {
    const std::string id = device_id.toStdString();
    const nlohmann::json response =
        _post(QString::fromLatin1(path), {{"deviceId", id}}, {{wire::DEVICE_ID_HEADER, id}});
    qCInfo(lcBackend).noquote() << QString::fromLatin1(log_line);
    if (!response.is_object())
        throw std::runtime_error("Token response is not a JSON object");
    const auto it = response.find("token");
    if (it == response.end())
        throw std::runtime_error("Token response has no \"token\" member");
    if (!it->is_string())
        throw std::runtime_error("Token response's \"token\" is not a text");
    return {QString::fromStdString(it->get<std::string>())};
}

AuthorizeResult BackendClient::authorize(const QString &device_id) {
    return _token_call(wire::AUTHORIZE_PATH, device_id, "Authorize response received");
}

AuthorizeResult BackendClient::authorize_stt(const QString &device_id) {
    return _token_call(wire::AUTHORIZE_STT_PATH, device_id, "Authorize-STT response received");
}

} // namespace zelvora
