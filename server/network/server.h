#pragma once
// The TLS listener: HTTPS requests and the speech-to-text WebSocket on one port.

#include <memory>
#include <string>

namespace zelvora::server {

class Api;

class Server {
public:
    Server(Api &api, const std::string &cert_file, const std::string &key_file);
    ~Server();
    // Binds and listens; the chosen port (useful with port 0).
    unsigned short listen(const std::string &address, unsigned short port);
    // Runs until SIGINT or SIGTERM; open connections get a short grace period. False when
    // engine calls were still running at its end: end the process at once (std::_Exit)
    // rather than wait for them by destroying the server.
    bool run(int threads);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace zelvora::server
