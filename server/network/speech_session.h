#pragma once
// One speech request: the engine's PCM goes out as a chunked body piece by piece as it is
// produced, so a long text neither waits for its end nor sits whole in memory.

#include "network/shared_state.h"

namespace zelvora::server {

class SpeechSession {
public:
    // Serves POST /api/tts/speak; the status sent, and whether the connection may go on.
    static asio::awaitable<std::pair<int, bool>>
    run(SharedState &shared, Stream &stream, const Request &r, unsigned version, bool keep_alive);
};

} // namespace zelvora::server
