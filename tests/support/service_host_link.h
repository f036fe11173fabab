#pragma once
// A connection to the service host (support/service_host.cpp): one JSON request per line, one
// JSON answer per line. What a request made (a service, a provider stand-in) lives as long as
// its connection. The host's address is ZELVORA_TEST_SERVICE_HOST ("127.0.0.1:PORT").

#include <nlohmann/json.hpp>

#include <QTcpSocket>

namespace zelvora::test {

class ServiceHostLink {
public:
    ServiceHostLink();
    ~ServiceHostLink();
    ServiceHostLink(const ServiceHostLink &) = delete;
    ServiceHostLink &operator=(const ServiceHostLink &) = delete;

    // Sends `request` and waits for its answer; throws when the host says "error" or is gone.
    nlohmann::json call(const nlohmann::json &request, int timeout_ms = 30000);

    // The environment variable `name`, or a clear failure when the suite runs without a host.
    static QString required_variable(const char *name);

private:
    QTcpSocket _socket;
    QByteArray _pending;
};

} // namespace zelvora::test
