#pragma once
// The speech-to-text socket: the checks before the handshake, then either the local engine's
// session (frames in, the engine's actions out) or the relay to a provider.

#include "shared_state.h"

namespace zelvora::server {

class ProgramSocket;
class SttSession;

class SocketSession {
public:
    // Serves one upgrade request on `stream` until the socket has closed.
    static asio::awaitable<void> run(SharedState &shared, Stream &stream, HttpRequest &req);

    // Answers a refused handshake with its status and ends the connection: for the token and
    // the identity.
    static asio::awaitable<void> refuse(Stream &stream, const Response &res, unsigned version);

    // Accepts the handshake and closes at once with `code` and the reason: for every other
    // refusal, so that the program can show why (a refused handshake reaches the user only
    // as the socket library's own words).
    static asio::awaitable<void> close_at_once(Stream &stream, HttpRequest &req,
                                               const Response &res, int code,
                                               const std::string &reason);

private:
    // Reads frames and carries out the engine's actions; returns the close code.
    static asio::awaitable<int> loop(SharedState &shared, ProgramSocket &socket,
                                     SttSession &session);
};

} // namespace zelvora::server
