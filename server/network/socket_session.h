#pragma once
// The speech-to-text socket: the checks before the handshake, then either the local engine's
// session (frames in, the engine's actions out) or the relay to a provider.

#include "network/shared_state.h"
#include "rules/engine_contract.h"

#include <functional>
#include <vector>

namespace zelvora::server {

class ProgramSocket;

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
    // The engine's call, on the socket's thread (a quick session) or its pool. One that
    // throws ends the socket with a reason (1011), instead of leaving it without an answer
    // until the idle limit.
    static asio::awaitable<std::vector<SttAction>>
    call_engine(SharedState &shared, SttSession &session,
                const std::function<std::vector<SttAction>()> &f);
    // At the length limit: the engine's session is finished and its results sent, then the
    // socket closes (1008); the close code.
    static asio::awaitable<int> finish_at_length(SharedState &shared, ProgramSocket &socket,
                                                 SttSession &session);
    // Reads frames and carries out the engine's actions; returns the close code.
    static asio::awaitable<int> loop(SharedState &shared, ProgramSocket &socket,
                                     SttSession &session);
};

} // namespace zelvora::server
