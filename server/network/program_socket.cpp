#include "network/program_socket.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zelvora::server {

const char *const ProgramSocket::kLengthLimitReason = "session length limit reached";

namespace {

// When the client was last heard from: when its last bytes reached this host, by the kernel's
// own clock of the connection, so that frames still waiting while the session's engine works
// count from their arrival. Nothing (not judged) while bytes wait unread: a full receive window
// may be what holds the client back, and its silence can't be told until they have been read.
// `read` (when the last frame was read) stands in where the kernel can't say.
std::optional<std::chrono::steady_clock::time_point>
last_heard(int fd, std::chrono::steady_clock::time_point read) {
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
        return std::nullopt;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return read;
    return std::chrono::steady_clock::now() - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

} // namespace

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
    // The stream checks each frame's header against the cap before its body is read: a frame
    // that declares more fails at once with 1009, however little of it has come.
    socket->max_message = shared.api.config().limits.max_ws_message_bytes;
    ws.read_message_max(socket->max_message);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return nullptr;
    log_line("INFO", "socket /ws/deepgram opened (language " + language + ")");
    const auto executor = co_await asio::this_coro::executor;
    socket->watching = true;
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
    // The stream's cap bounds the message (its frames' headers are checked first).
    do {
        co_await ws.async_read_some(buffer, max_message - buffer.size(),
                                    asio::redirect_error(use_awaitable, ec));
    } while (!ec && !limit_code && !ws.is_message_done());
    if (limit_code) {
        close(limit_code, limit_reason);
        co_return limit_code;
    }
    // A peer that drops the connection right after its close frame still closed.
    if (ec == websocket::error::closed || (ec && ws.reason().code)) {
        const int code = ws.reason().code;
        co_return code ? code : 1005; // a close frame without a code
    }
    if (ec == websocket::error::message_too_big) { // the stream has sent its 1009
        log_line("WARNING", "socket /ws/deepgram: message over the limit (" +
                                std::to_string(max_message) + " bytes)");
        co_return 1009;
    }
    if (ec && ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        // A protocol violation: the stream has sent its close frame with the code.
        log_line("WARNING", "socket /ws/deepgram: protocol violation (" + ec.message() + ")");
        co_return ec == websocket::error::bad_frame_payload ? 1007 : 1002;
    }
    if (ec) {
        log_line("INFO", "socket /ws/deepgram: connection lost (" + ec.message() + ")");
        co_return 1006;
    }
    last_frame = std::chrono::steady_clock::now();
    co_return 0;
}

asio::awaitable<void> ProgramSocket::watchdog(std::shared_ptr<ProgramSocket> self, Limits limits) {
    struct Ended { // however the watchdog ends, end() hears of it
        ProgramSocket &socket;
        ~Ended() {
            socket.watching = false;
            socket.watch_ended.cancel();
        }
    } ended{*self};
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer &timer = self->watch;
    // The descriptor asked each time: a connection torn down has none (-1), never another's.
    auto heard_from = [&self] {
        return last_heard(beast::get_lowest_layer(self->ws).socket().native_handle(),
                          self->last_frame);
    };
    const auto idle = std::chrono::seconds(limits.stt_idle_seconds);
    while (!self->done) {
        // Asleep until the nearer limit could be reached (bytes since then move it on, which
        // the wake finds); at least 200 ms. end() cancels the wait.
        const auto heard = heard_from();
        const auto until = std::min(started + std::chrono::seconds(limits.stt_max_session_seconds),
                                    heard ? *heard + idle : std::chrono::steady_clock::now());
        timer.expires_at(std::max(until, std::chrono::steady_clock::now() + 200ms));
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (self->done)
            co_return;
        const auto now = std::chrono::steady_clock::now();
        const auto heard_now = heard_from();
        if (now - started >= std::chrono::seconds(limits.stt_max_session_seconds)) {
            if (self->finish_at_length) {
                log_line("WARNING", "socket /ws/deepgram: session length limit reached");
                self->length_reached = true;
                if (self->reading && !self->finishing) {
                    auto finishing = self->finish_at_length();
                    co_await std::move(finishing);
                }
                co_return;
            }
            self->limit_code = 1008;
            self->limit_reason = kLengthLimitReason;
        } else if (heard_now && now - *heard_now >= idle) {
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
