#pragma once
// The program's speech-to-text socket once its handshake is done: what its reader, its
// watchdog and (relaying) the provider's pump share. Every frame to the program goes through
// its outbox; the watchdog ends a session that runs too long or hears nothing.

#include "network/outbox.h"
#include "network/shared_state.h"

#include <functional>
#include <memory>

namespace zelvora::server {

// The program's TLS stream under its socket. A type of its own for the socket's teardown
// below: Beast's TLS teardown reports what the peer does after our close_notify (its own close
// frame comes as "application data after close notify"), and that report replaces the cause
// of a failed read (a message over the limit, a protocol violation).
class ProgramTls : public Stream {
public:
    explicit ProgramTls(Stream &&stream)
        : Stream(std::move(stream)) {}
};

// The socket's TLS close after its close frame: best effort within a few seconds; its own
// failures are dropped, so that the read reports why the socket closed.
template <class Handler>
void async_teardown(beast::role_type, ProgramTls &stream, Handler &&handler) {
    beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
    auto executor = asio::get_associated_executor(handler, stream.get_executor());
    stream.async_shutdown(
        asio::bind_executor(executor, [h = std::forward<Handler>(handler)](
                                          beast::error_code) mutable { h(beast::error_code{}); }));
}

class ProgramSocket {
public:
    using Ws = websocket::stream<ProgramTls>;
    static const char *const kLengthLimitReason;

    // Completes the program's handshake and starts the watchdog; null when the handshake
    // failed.
    static asio::awaitable<std::shared_ptr<ProgramSocket>>
    accept(SharedState &shared, Stream &stream, HttpRequest &req, const std::string &language);

    explicit ProgramSocket(Stream &&stream)
        : ws(ProgramTls(std::move(stream)))
        , out(ws) {}

    // Reads one frame into `buffer`: 0 when one came, else the session's close code (a limit
    // the watchdog has hit closes the socket here).
    asio::awaitable<int> read_frame(beast::flat_buffer &buffer);

    // Closes the socket after what is queued; a limit's close, if any, has already gone.
    void close(int code, const std::string &reason) { out.close(code, reason); }

    // The session has ended: the watchdog stops (a session it is finishing finishes first),
    // then the reader waits for the close frame (or the last write) to go out.
    asio::awaitable<void> end() {
        done = true;
        watch.cancel();
        while (watching) {
            beast::error_code ec;
            co_await watch_ended.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        co_await out.idle();
    }

    Ws ws;
    Outbox<Ws> out;
    // When the last frame was read (the watchdog asks the kernel when bytes last came).
    std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
    std::size_t max_message = 0; // the longest message read, in bytes
    int ignored_texts = 0;       // text messages of unknown types
    int limit_code = 0;          // set by the watchdog when a limit ends the session
    std::string limit_reason;
    bool done = false;
    // At the length limit a local engine's session is finished before the close, so that
    // what was heard up to then arrives as its final: `finish_at_length` does that (set by
    // the session's reader; without it, a relay, the limit closes at once). The watchdog
    // runs it itself while the reader waits for a frame (`reading`: nothing else touches the
    // engine's session then); else it marks `length_reached` and the reader runs it after
    // the frame it is busy with. `finishing` once it has begun: frames after it are dropped.
    std::function<asio::awaitable<int>()> finish_at_length;
    bool reading = false;
    bool length_reached = false;
    bool finishing = false;
    asio::steady_timer watch{ws.get_executor()}; // the watchdog's, cancelled at the end
    bool watching = false;                       // the watchdog runs
    // Cancelled when the watchdog ends; end() waits for it.
    asio::steady_timer watch_ended{ws.get_executor(), asio::steady_timer::time_point::max()};
    std::unique_ptr<SharedState::Goodbye> goodbye; // a close frame when the service stops

private:
    static asio::awaitable<void> watchdog(std::shared_ptr<ProgramSocket> self, Limits limits);
};

} // namespace zelvora::server
