#include "program_socket.h"
#include "wire.h"

#include <nlohmann/json.hpp>

namespace zelvora::server {

asio::awaitable<std::shared_ptr<ProgramSocket>> ProgramSocket::accept(SharedState &shared,
                                                                      Stream &stream,
                                                                      HttpRequest &req,
                                                                      const std::string &language) {
    auto socket = std::make_shared<ProgramSocket>(std::move(stream));
    socket->out.owner = socket;
    auto &ws = socket->ws;
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &res) { res.set(http::field::server, "zelvora-backend"); }));
    // The message cap is kept in read_frame: the stream's own would send its close frame and
    // then report the connection's teardown, which hides why the socket closed.
    ws.read_message_max(0);
    socket->max_message = shared.api.config().limits.max_ws_message_bytes;
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return nullptr;
    log_line("INFO", "socket /ws/deepgram opened (language " + language + ")");
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, watchdog(socket, shared.api.config().limits), asio::detached);
    // The session's length limit comes first: a client that records longer opens its next
    // socket before the limit. With the idle limit, it also bounds how long a client's flush
    // waits for this socket's close. A client that doesn't know the message finds no
    // transcript in it and skips it.
    const std::string limit =
        nlohmann::json{{"type", wire::SESSION_LIMIT_MESSAGE},
                       {"max_seconds", shared.api.config().limits.stt_max_session_seconds},
                       {"idle_seconds", shared.api.config().limits.stt_idle_seconds}}
            .dump();
    co_await socket->out.write(limit);
    const std::weak_ptr<ProgramSocket> weak = socket;
    socket->goodbye = std::make_unique<SharedState::Goodbye>(shared, [weak, executor] {
        asio::post(executor, [weak] {
            if (const auto s = weak.lock())
                s->close(1001, "service shutting down");
        });
    });
    co_return socket;
}

asio::awaitable<int> ProgramSocket::read_frame(beast::flat_buffer &buffer) {
    beast::error_code ec;
    // A message is read in parts of at most one byte past the cap: a longer one is never held.
    do {
        co_await ws.async_read_some(buffer, max_message + 1 - buffer.size(),
                                    asio::redirect_error(use_awaitable, ec));
    } while (!ec && !limit_code && !ws.is_message_done() && buffer.size() <= max_message);
    if (limit_code) {
        close(limit_code, limit_reason);
        co_return limit_code;
    }
    // A peer that drops the connection right after its close frame still closed.
    if (ec == websocket::error::closed || (ec && ws.reason().code)) {
        const int code = ws.reason().code;
        co_return code ? code : 1005; // a close frame without a code
    }
    if (ec) {
        // A protocol violation ends here too, after the stream has sent its close frame; the
        // cause is then the connection's teardown.
        log_line("INFO", "socket /ws/deepgram: connection lost (" + ec.message() + ")");
        co_return 1006;
    }
    if (buffer.size() > max_message) {
        log_line("WARNING", "socket /ws/deepgram: message over the limit (" +
                                std::to_string(max_message) + " bytes)");
        close(1009, "message too big");
        co_return 1009;
    }
    last_frame = std::chrono::steady_clock::now();
    co_return 0;
}

asio::awaitable<void> ProgramSocket::watchdog(std::shared_ptr<ProgramSocket> self, Limits limits) {
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer &timer = self->watch;
    while (!self->done) {
        // Asleep until the nearer limit could be reached (a frame since then moves it on,
        // which the wake finds); at least 200 ms. end() cancels the wait.
        const auto until =
            std::min(started + std::chrono::seconds(limits.stt_max_session_seconds),
                     self->last_frame + std::chrono::seconds(limits.stt_idle_seconds));
        timer.expires_at(std::max(until, std::chrono::steady_clock::now() + 200ms));
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (self->done)
            co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now - started >= std::chrono::seconds(limits.stt_max_session_seconds)) {
            self->limit_code = 1008;
            self->limit_reason = "session length limit reached";
        } else if (now - self->last_frame >= std::chrono::seconds(limits.stt_idle_seconds)) {
            self->limit_code = 1011;
            self->limit_reason = "no audio received within the idle limit";
        } else {
            continue;
        }
        log_line("WARNING", "socket /ws/deepgram: " + self->limit_reason);
        self->close(self->limit_code, self->limit_reason);
        co_return;
    }
}

} // namespace zelvora::server
