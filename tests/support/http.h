#pragma once
// A blocking HTTPS POST with libcurl, verifying against a CA file: the test's own client of
// the service's HTTP endpoints.

#include <map>
#include <string>

namespace zelvora::test {

struct HttpResult {
    int curl_code = 0; // CURLE_OK (0) when the exchange completed
    std::string curl_error;
    long status = 0;
    std::string body;
};

HttpResult https_post(const std::string &url, const std::string &body,
                      const std::map<std::string, std::string> &headers, const std::string &ca_file,
                      long timeout_s = 20);

} // namespace zelvora::test
