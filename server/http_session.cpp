#include "http_session.h"

#include "answer_session.h"
#include "socket_session.h"

namespace zelvora::server {

asio::awaitable<void> HttpSession::run(SharedState &shared, tcp::socket socket) {
    ++shared.connections;
    struct Count {
        std::atomic<int> &n;
        ~Count() { --n; }
    } count{shared.connections};
    Stream stream(beast::tcp_stream(std::move(socket)), shared.tls);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(shared.api.config().limits.max_body_bytes);
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::body_limit) {
            log_line("WARNING", "request body over the limit: 413");
            const Response too_large = error_response(413, "request body too large");
            co_await write_response(stream, too_large, 11, false);
            break;
        }
        if (ec)
            break;
        HttpRequest req = parser.release();
        if (websocket::is_upgrade(req)) {
            co_await SocketSession::run(shared, stream, req);
            co_return;
        }
        const bool keep_alive = co_await dispatch(shared, stream, req);
        if (!keep_alive)
            break;
    }
    beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> HttpSession::dispatch(SharedState &shared, Stream &stream,
                                            const HttpRequest &req) {
    Api &api = shared.api;
    const auto started = std::chrono::steady_clock::now();
    const Request r = to_request(req);
    const std::string path = target_path(r.target);
    Response res;
    bool keep_alive = req.keep_alive();
    if (path == "/api/authorize" || path == "/api/authorize-stt") {
        res = r.method != "POST" ? error_response(405, "use POST")
                                 : api.authorize(r, path == "/api/authorize"
                                                        ? TokenKind::Answer
                                                        : TokenKind::Transcription);
        if (res.delay_ms > 0) { // a scripted stall
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(res.delay_ms));
            beast::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
    } else if (path == "/api/tts/speak" && r.method == "POST") {
        std::string device;
        if (auto refused = api.admit(r, false, &device)) {
            res = *refused;
        } else {
            auto speak = [&api, &r, &device] { return api.speak(r, device); };
            res = co_await shared.offload(speak);
        }
    } else if (path == "/api/claude/stream" && r.method == "POST") {
        const int status = co_await AnswerSession::run(shared, stream, r, req.version());
        log_line("INFO", "POST " + path + " " + std::to_string(status) + " (" +
                             std::to_string(elapsed_ms(started)) + " ms)");
        co_return false;
    } else if (path == "/api/tts/speak" || path == "/api/claude/stream") {
        res = error_response(405, "use POST");
    } else {
        res = error_response(404, "no such endpoint");
    }
    co_await write_response(stream, res, req.version(), keep_alive);
    log_line(res.status < 400 ? "INFO" : "WARNING",
             r.method + " " + path + " " + std::to_string(res.status) + " (" +
                 std::to_string(elapsed_ms(started)) + " ms)");
    co_return keep_alive;
}

} // namespace zelvora::server
