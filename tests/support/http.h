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
    std::string headers; // the response's header lines as they came
    std::string body;
};

HttpResult https_post(const std::string &url, const std::string &body,
                      const std::map<std::string, std::string> &headers, const std::string &ca_file,
                      long timeout_s = 20);

// Sends `bytes` as they are over a TLS connection to localhost:`port` (verified against
// `ca_file`) and returns what the service answered: one complete response, or all it sent
// until it closed the connection or the time ran out (nothing when the handshake failed). For
// requests no HTTP client would send. `from`: the local address to connect from.
std::string tls_exchange(int port, const std::string &ca_file, const std::string &bytes,
                         int timeout_ms = 10000, const std::string &from = {});

// The status code of the first line of an HTTP response; 0 when there is none.
int status_of(const std::string &response);

} // namespace zelvora::test
