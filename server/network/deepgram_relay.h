#pragma once
// Relays one program socket to a provider's live speech-to-text socket (Deepgram's API):
// audio and requests go up, results come down, KeepAlive bridges the program's pauses.

#include "network/shared_state.h"

namespace zelvora::server {

class DeepgramRelay {
public:
    // The provider's socket opens first, so that its refusal reaches the program as a close
    // with the reason; returns when both sockets have ended.
    static asio::awaitable<void> run(SharedState &shared, Stream &stream, HttpRequest &req,
                                     const SttUpstream &upstream, const std::string &language);
};

} // namespace zelvora::server
