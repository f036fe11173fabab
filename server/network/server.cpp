// The service's network side, one class per file pair: Listener (the port and the run loop),
// HttpSession (a connection and its requests), AnswerSession (the answer stream),
// SocketSession and ProgramSocket (the speech-to-text socket), DeepgramRelay (relaying it to
// a provider), SharedState and net.h (what they share). The decisions stay in api.cpp and
// the engines, in a library of their own whose build stops at any Boost include.

#include "network/server.h"

#include "network/listener.h"
#include "network/shared_state.h"

namespace zelvora::server {

struct Server::Impl {
    Impl(Api &api, const std::string &cert, const std::string &key)
        : shared(api, cert, key)
        , listener(shared) {}
    SharedState shared;
    Listener listener;
};

Server::Server(Api &api, const std::string &cert_file, const std::string &key_file)
    : _impl(std::make_unique<Impl>(api, cert_file, key_file)) {}

Server::~Server() = default;

unsigned short Server::listen(const std::string &address, unsigned short port) {
    return _impl->listener.listen(address, port);
}

bool Server::run(int threads) {
    return _impl->listener.run(threads);
}

} // namespace zelvora::server
