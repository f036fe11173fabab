#pragma once
// One TLS connection: the handshake, then HTTP requests until the connection ends or turns
// into the speech-to-text socket.

#include "network/shared_state.h"

namespace zelvora::server {

class HttpSession {
public:
    // Serves `socket` until the connection ends.
    static asio::awaitable<void> run(SharedState &shared, tcp::socket socket);

private:
    // One HTTP request; false when the connection should end.
    static asio::awaitable<bool> dispatch(SharedState &shared, Stream &stream,
                                          const HttpRequest &req);
};

} // namespace zelvora::server
