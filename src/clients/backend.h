#pragma once
// BackendClient: the token calls, over one HTTPS session whose connections are reused.

#include "clients/client_error.h"
#include "core/constants.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvora {

// A failure of the request layer. `cause` describes the transport failure it wraps, if any.
class BackendException : public ClientError {
public:
    explicit BackendException(const std::string &message, std::string cause = {},
                              FailureKind kind = FailureKind::transport, long status = 0)
        : ClientError(kind, message, status)
        , cause(std::move(cause)) {}
    std::string cause;
};

struct AuthorizeResult {
    QString token; // opaque; never logged or stored
};

class BackendClient {
public:
    explicit BackendClient(QString base_url = BASE_URL, int timeout = 15,
                           QString ca_bundle = CA_BUNDLE);
    ~BackendClient();
    BackendClient(const BackendClient &) = delete;
    BackendClient &operator=(const BackendClient &) = delete;

    // A token for an answer session, or for a transcription-only session. They return a
    // result with a token or throw: BackendException for transport failures and failing
    // statuses, the JSON reader's own exception for a body that isn't JSON, and
    // std::runtime_error for JSON without a "token".
    AuthorizeResult authorize(const QString &device_id);
    AuthorizeResult authorize_stt(const QString &device_id);

    const QString &base_url() const { return _base; }

    // Aborts every call of this client, now and later (the program is closing). Any thread.
    void cancel() { _cancelled = true; }

    // How often the calls took the share's lock for one kind of data (a curl_lock_data
    // value): what the calls share with each other, for the tests.
    int shared_lock_count(int data) const;

private:
    nlohmann::json _post(const QString &path, const nlohmann::json &json_data,
                         const std::map<std::string, std::string> &extra_headers = {});
    AuthorizeResult _token_call(const char *path, const QString &device_id, const char *log_line);

    std::atomic<bool> _cancelled{false};
    QString _base;
    int _timeout;
    QString _ca_bundle;
    struct Session;
    std::unique_ptr<Session> _session;
};

} // namespace zelvora
