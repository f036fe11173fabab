#pragma once
// The service's calls as the tests and the benchmarks make them: a JSON POST, a device's
// token, the identity headers and the speech socket's address, verified against the test CA.

#include "support/http.h"
#include "wire.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace zelvora::test {

// A JSON POST to `path` of the service at `base_url`.
HttpResult service_post(const QString &base_url, const std::string &path,
                        const nlohmann::json &body, std::map<std::string, std::string> headers = {},
                        long timeout_s = 20);
// A device's token from `path` (the answers' by default); empty when it was refused.
std::string device_token(const QString &base_url, const std::string &device,
                         const std::string &path = wire::AUTHORIZE_PATH);
// The headers that name a device and carry its token.
std::map<std::string, std::string> identity_headers(const std::string &token,
                                                    const std::string &device);
// The speech socket's address for a device and its token, in `language`.
QString speech_socket_url(const QString &ws_url, const std::string &device,
                          const std::string &token, const std::string &language = "en");

} // namespace zelvora::test
