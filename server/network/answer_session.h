#pragma once
// One answer stream: Server-Sent Events over a chunked body, fed by the answer engine step
// by step; the connection closes at the end.

#include "network/shared_state.h"

namespace zelvora::server {

class AnswerSession {
public:
    // Serves POST /api/claude/stream; returns the status sent.
    static asio::awaitable<int> run(SharedState &shared, Stream &stream, const Request &r,
                                    unsigned version);
};

} // namespace zelvora::server
