#include "clients/backend.h"

#include "clients/http_transfer.h"
#include "core/logging.h"

#include <mutex>

namespace zelvora {

// One libcurl share: connections, TLS sessions and DNS answers are reused across calls, and
// two calls may run at once (the lock callbacks guard each shared part).
struct BackendClient::Session {
    CURLSH *share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Session() {
        ensure_curl();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Session() { curl_share_cleanup(share); }

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
        static_cast<Session *>(self)->locks[data].lock();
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

nlohmann::json BackendClient::_post(const QString &path, const nlohmann::json &json_data,
                                    const std::map<std::string, std::string> &extra_headers) {
    CURL *curl = curl_easy_init();
    if (!curl)
        throw BackendException("Network error: the HTTP client could not be created");
    std::unique_ptr<CURL, void (*)(CURL *)> owner(curl, curl_easy_cleanup);

    const std::string url = (_base + path).toStdString();
    const std::string body = json_data.dump();
    Headers headers;
    headers.add("Content-Type", "application/json");
    for (const auto &[name, value] : extra_headers)
        headers.add(name, value);
    std::string response;
    HttpTransfer transfer(curl, std::chrono::seconds(_timeout), _ca_bundle,
                          [&](const char *data, size_t n) {
                              response.append(data, n);
                              return true;
                          });
    curl_easy_setopt(curl, CURLOPT_SHARE, _session->share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    if (transfer.perform() != CURLE_OK) {
        const std::string e = transfer.error();
        throw BackendException("Network error: " + e, e);
    }
    const long status = transfer.status();
    if (status >= 400 && status <= 599)
        throw BackendException("HTTP " + std::to_string(status) + ": " + response);
    return nlohmann::json::parse(response); // a body that isn't JSON throws the reader's error
}

AuthorizeResult BackendClient::token_call(const char *path, const QString &device_id,
                                          const char *log_line) {
    const std::string id = device_id.toStdString();
    const nlohmann::json response =
        _post(QString::fromLatin1(path), {{"deviceId", id}}, {{"X-Device-ID", id}});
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
    return token_call("/api/authorize", device_id, "Authorize response received");
}

AuthorizeResult BackendClient::authorize_stt(const QString &device_id) {
    return token_call("/api/authorize-stt", device_id, "Authorize-STT response received");
}

} // namespace zelvora
