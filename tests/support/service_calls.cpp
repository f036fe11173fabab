#include "support/service_calls.h"

#include "support/backend.h"

namespace zelvora::test {

HttpResult service_post(const QString &base_url, const std::string &path,
                        const nlohmann::json &body, std::map<std::string, std::string> headers,
                        long timeout_s) {
    headers.emplace("Content-Type", "application/json");
    return https_post(base_url.toStdString() + path, body.dump(), headers,
                      test_pki().ca.toStdString(), timeout_s);
}

std::string device_token(const QString &base_url, const std::string &device,
                         const std::string &path) {
    const HttpResult r =
        service_post(base_url, path, {{"deviceId", device}}, {{wire::DEVICE_ID_HEADER, device}});
    if (r.status != 200)
        return {};
    const nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
    return reply.is_object() ? reply.value("token", "") : "";
}

std::map<std::string, std::string> identity_headers(const std::string &token,
                                                    const std::string &device) {
    return {{wire::DEVICE_ID_HEADER, device}, {wire::TOKEN_HEADER, token}};
}

QString speech_socket_url(const QString &ws_url, const std::string &device,
                          const std::string &token, const std::string &language) {
    return ws_url + QString::fromStdString(std::string(wire::SOCKET_PATH) + "?language=" +
                                           language + "&deviceId=" + device + "&token=" + token);
}

} // namespace zelvora::test
