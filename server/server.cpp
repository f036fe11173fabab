// All Boost.Beast code of the service lives in this file: it compiles slowly, so the
// decisions are kept in api.cpp and the engines.

#include <utility> // before asio on Boost 1.74

#include "server.h"

#include "api.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace zelvora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 15s;
constexpr auto kRequestTimeout = 60s; // keep-alive idle and each read or write

Request to_request(const http::request<http::string_body> &req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto &field : req) {
        std::string name(field.name_string());
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    return r;
}

http::response<http::string_body> to_http(const Response &res, unsigned version, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    out.set(http::field::server, "zelvora-backend");
    out.set(http::field::content_type, res.content_type);
    for (const auto &[k, v] : res.headers)
        out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    return out;
}

std::string chunk(const std::string &data) {
    std::ostringstream s;
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    return s.str();
}

} // namespace

struct Server::Impl {
    Api &api;
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    asio::thread_pool engine_pool{4}; // blocking engine calls run here, off the I/O threads
    asio::signal_set signals{ioc, SIGINT, SIGTERM}; // before the port opens: none is missed
    std::atomic<int> connections{0};

    Impl(Api &a, const std::string &cert, const std::string &key) : api(a) {
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
        tls.use_certificate_chain_file(cert);
        tls.use_private_key_file(key, ssl::context::pem);
    }

    // Runs f on the engine pool and resumes the awaiting coroutine on its own executor,
    // rethrowing what f threw.
    //
    // gcc 12 destroys temporaries with destructors inside a co_await expression twice, and
    // by-value parameters of a co_awaited coroutine too. So no co_await here has such a
    // temporary (values are named first) and no awaited coroutine takes one by value.
    template <typename F> asio::awaitable<std::invoke_result_t<F &>> offload(F &&f) {
        using R = std::invoke_result_t<F &>;
        auto executor = co_await asio::this_coro::executor;
        std::optional<R> result;
        std::exception_ptr error;
        // Waits "forever" until the engine's work is done; the strand orders the cancel
        // after the wait has begun.
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        asio::post(engine_pool, [&] {
            try {
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(executor, [&] { done.cancel(); });
        });
        beast::error_code ec;
        co_await done.async_wait(asio::redirect_error(use_awaitable, ec));
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(asio::make_strand(ioc));
            beast::error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            if (ec)
                continue;
            // Small writes (a head, then one event at a time) must not wait for Nagle.
            socket.set_option(tcp::no_delay(true), ec);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        ++connections;
        struct Count {
            std::atomic<int> &n;
            ~Count() { --n; }
        } count{connections};
        Stream stream(beast::tcp_stream(std::move(socket)), tls);
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
        co_await stream.async_handshake(ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(api.config().limits.max_body_bytes);
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::body_limit) {
                log_line("WARNING", "request body over the limit: 413");
                const Response too_large = error_response(413, "request body too large");
                co_await write(stream, too_large, 11, false);
                break;
            }
            if (ec)
                break;
            http::request<http::string_body> req = parser.release();
            if (websocket::is_upgrade(req)) {
                co_await socket_session(stream, req);
                co_return;
            }
            const bool keep_alive = co_await dispatch(stream, req);
            if (!keep_alive)
                break;
        }
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }

    asio::awaitable<void> write(Stream &stream, const Response &res, unsigned version,
                                bool keep_alive) {
        beast::error_code ec;
        auto out = to_http(res, version, keep_alive);
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await http::async_write(stream, out, asio::redirect_error(use_awaitable, ec));
    }

    // One HTTP request; false when the connection should end.
    asio::awaitable<bool> dispatch(Stream &stream, const http::request<http::string_body> &req) {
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
                auto speak = [this, &r, &device] { return api.speak(r, device); };
                res = co_await offload(speak);
            }
        } else if (path == "/api/claude/stream" && r.method == "POST") {
            const int status = co_await answer_stream(stream, r, req.version());
            log_line("INFO", "POST " + path + " " + std::to_string(status) + " (" +
                                 std::to_string(elapsed_ms(started)) + " ms)");
            co_return false;
        } else if (path == "/api/tts/speak" || path == "/api/claude/stream") {
            res = error_response(405, "use POST");
        } else {
            res = error_response(404, "no such endpoint");
        }
        co_await write(stream, res, req.version(), keep_alive);
        log_line(res.status < 400 ? "INFO" : "WARNING",
                 r.method + " " + path + " " + std::to_string(res.status) + " (" +
                     std::to_string(elapsed_ms(started)) + " ms)");
        co_return keep_alive;
    }

    static long long elapsed_ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    }

    // Server-Sent Events over a chunked body; the connection closes at the end. Returns the
    // status sent.
    asio::awaitable<int> answer_stream(Stream &stream, const Request &r, unsigned version) {
        std::string device;
        if (auto refused = api.admit(r, false, &device)) {
            co_await write(stream, *refused, version, false);
            co_return refused->status;
        }
        if (!api.engines().answers) {
            const Response unavailable = error_response(503, "no answer engine is configured");
            co_await write(stream, unavailable, version, false);
            co_return 503;
        }
        AnswerRequest request;
        if (auto bad = api.parse_answer(r, device, &request)) {
            co_await write(stream, *bad, version, false);
            co_return bad->status;
        }
        if (!api.slots().acquire()) {
            const Response busy = error_response(503, "too many sessions in progress");
            co_await write(stream, busy, version, false);
            co_return 503;
        }
        struct Release {
            SessionSlots &s;
            ~Release() { s.release(); }
        } release{api.slots()};

        std::shared_ptr<AnswerStream> answer;
        std::optional<Response> refused;
        try {
            auto start = [this, &request] {
                return std::shared_ptr<AnswerStream>(api.engines().answers->start(request));
            };
            answer = co_await offload(start);
        } catch (const Refusal &e) {
            refused = error_response(e.status, e.what());
        } catch (const std::exception &e) {
            log_line("ERROR", std::string("answer engine failed: ") + e.what());
            refused = error_response(502, "answer engine failed");
        }
        if (refused) {
            co_await write(stream, *refused, version, false);
            co_return refused->status;
        }

        beast::error_code ec;
        auto send = [&](const std::string &bytes) -> asio::awaitable<bool> {
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await asio::async_write(stream, asio::buffer(bytes),
                                       asio::redirect_error(use_awaitable, ec));
            co_return !ec;
        };
        const std::string head = "HTTP/1.1 200 OK\r\nServer: zelvora-backend\r\n"
                                 "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!co_await send(head))
            co_return 200;
        auto next = [&answer] { return answer->next(); };
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            std::optional<AnswerStep> step;
            try {
                step = co_await offload(next);
            } catch (const std::exception &e) {
                log_line("ERROR", std::string("answer stream failed: ") + e.what());
                step = AnswerStep{AnswerStep::Break, {}, 0};
            }
            if (!step)
                break;
            switch (step->kind) {
            case AnswerStep::Event:
            case AnswerStep::Raw: {
                const std::string bytes = chunk(step->kind == AnswerStep::Event
                                                    ? "data: " + step->data + "\n\n"
                                                    : step->data);
                if (!co_await send(bytes))
                    co_return 200;
                break;
            }
            case AnswerStep::Delay:
                timer.expires_after(std::chrono::milliseconds(step->ms));
                co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
                break;
            case AnswerStep::Break: // the stream breaks off: no final chunk, no TLS close
                beast::get_lowest_layer(stream).close();
                co_return 200;
            }
        }
        const std::string last_chunk = "0\r\n\r\n";
        co_await send(last_chunk);
        co_return 200;
    }

    // State shared by a socket's reader and its watchdog.
    // Both coroutines run on the connection's strand, so plain fields suffice. Beast allows
    // one write (a close counts as one) beside the pending read: the watchdog closes only
    // while the reader isn't writing, else the reader closes after its write.
    struct SocketState {
        explicit SocketState(Stream &&s) : ws(std::move(s)) {}
        websocket::stream<Stream> ws;
        std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
        int limit_code = 0; // set by the watchdog when a limit ends the session
        std::string limit_reason;
        bool writing = false;
        bool closing = false;
        bool done = false;
    };

    asio::awaitable<void> refuse(Stream &stream, const Response &res, unsigned version) {
        log_line("WARNING", "socket /ws/deepgram refused: " + std::to_string(res.status) + " " +
                                nlohmann::json::parse(res.body).value("error", ""));
        co_await write(stream, res, version, false);
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }

    asio::awaitable<void> socket_session(Stream &stream, http::request<http::string_body> &req) {
        const Request r = to_request(req);
        if (target_path(r.target) != "/ws/deepgram") {
            const Response missing = error_response(404, "no such socket");
            co_await refuse(stream, missing, req.version());
            co_return;
        }
        std::string device;
        if (auto refused = api.admit(r, true, &device)) {
            co_await refuse(stream, *refused, req.version());
            co_return;
        }
        const auto query = query_parameters(r.target);
        const std::string language = query.count("language") ? query.at("language") : "";
        if (language != "de" && language != "en") {
            const Response bad_language = error_response(400, "language must be de or en");
            co_await refuse(stream, bad_language, req.version());
            co_return;
        }
        if (!api.engines().stt) {
            const Response unavailable =
                error_response(503, "no speech-to-text engine is configured");
            co_await refuse(stream, unavailable, req.version());
            co_return;
        }
        if (!api.slots().acquire()) {
            const Response busy = error_response(503, "too many sessions in progress");
            co_await refuse(stream, busy, req.version());
            co_return;
        }
        struct Release {
            SessionSlots &s;
            ~Release() { s.release(); }
        } release{api.slots()};

        std::shared_ptr<SttSession> session;
        std::optional<Response> refused;
        try {
            auto open = [this, &language, &device] {
                return std::shared_ptr<SttSession>(api.engines().stt->open(language, device));
            };
            session = co_await offload(open);
        } catch (const Refusal &e) {
            refused = error_response(e.status, e.what());
        } catch (const std::exception &e) {
            log_line("ERROR", std::string("speech-to-text engine failed: ") + e.what());
            refused = error_response(502, "speech-to-text engine failed");
        }
        if (refused) {
            co_await refuse(stream, *refused, req.version());
            co_return;
        }

        auto state = std::make_shared<SocketState>(std::move(stream));
        auto &ws = state->ws;
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
            res.set(http::field::server, "zelvora-backend");
        }));
        ws.read_message_max(api.config().limits.max_ws_message_bytes);
        beast::error_code ec;
        co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        log_line("INFO", "socket /ws/deepgram opened (language " + language + ")");
        asio::co_spawn(co_await asio::this_coro::executor, watchdog(state), asio::detached);

        const int close_code = co_await socket_loop(*state, *session);
        state->done = true;
        log_line("INFO", "socket /ws/deepgram closed (" + std::to_string(close_code) + ")");
    }

    // Ends a session that has run too long or heard nothing for too long.
    asio::awaitable<void> watchdog(std::shared_ptr<SocketState> state) {
        const auto &limits = api.config().limits;
        const auto started = std::chrono::steady_clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!state->done) {
            timer.expires_after(200ms);
            beast::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (state->done)
                co_return;
            const auto now = std::chrono::steady_clock::now();
            if (now - started >= std::chrono::seconds(limits.stt_max_session_seconds)) {
                state->limit_code = 1008;
                state->limit_reason = "session length limit reached";
            } else if (now - state->last_frame >= std::chrono::seconds(limits.stt_idle_seconds)) {
                state->limit_code = 1011;
                state->limit_reason = "no audio received within the idle limit";
            } else {
                continue;
            }
            log_line("WARNING", "socket /ws/deepgram: " + state->limit_reason);
            if (!state->writing && !state->closing) {
                state->closing = true;
                const websocket::close_reason reason(
                    static_cast<websocket::close_code>(state->limit_code), state->limit_reason);
                co_await state->ws.async_close(reason, asio::redirect_error(use_awaitable, ec));
            }
            co_return;
        }
    }

    // Reads frames and carries out the engine's actions; returns the close code.
    asio::awaitable<int> socket_loop(SocketState &state, SttSession &session) {
        auto &ws = state.ws;
        beast::error_code ec;
        bool stalled = false;
        const std::string no_reason;
        asio::steady_timer timer(co_await asio::this_coro::executor);

        auto close = [&](int code, const std::string &reason) -> asio::awaitable<int> {
            if (state.closing)
                co_return code;
            state.closing = true;
            beast::error_code ignored;
            const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
            co_await ws.async_close(why, asio::redirect_error(use_awaitable, ignored));
            co_return code;
        };
        // Carries out actions; a close code once the socket is closed, else 0.
        auto run = [&](const std::vector<SttAction> &actions) -> asio::awaitable<int> {
            for (const SttAction &a : actions) {
                if (stalled)
                    co_return 0;
                switch (a.kind) {
                case SttAction::Send:
                    if (state.closing)
                        co_return state.limit_code ? state.limit_code : 1000;
                    ws.text(true);
                    state.writing = true;
                    co_await ws.async_write(asio::buffer(a.text),
                                            asio::redirect_error(use_awaitable, ec));
                    state.writing = false;
                    if (state.limit_code)
                        co_return co_await close(state.limit_code, state.limit_reason);
                    if (ec)
                        co_return 1006;
                    break;
                case SttAction::Delay:
                    timer.expires_after(std::chrono::milliseconds(a.value));
                    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
                    break;
                case SttAction::Close:
                    co_return co_await close(a.value, a.text);
                case SttAction::Stall:
                    stalled = true;
                    co_return 0;
                }
            }
            co_return 0;
        };

        for (;;) {
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (state.limit_code)
                co_return co_await close(state.limit_code, state.limit_reason);
            if (ec == websocket::error::closed)
                co_return ws.reason().code;
            if (ec == websocket::error::message_too_big) {
                log_line("WARNING", "socket /ws/deepgram: message over the limit");
                co_return 1009; // the stream has sent its close frame itself
            }
            if (ec)
                co_return 1006;
            state.last_frame = std::chrono::steady_clock::now();
            if (stalled)
                continue;
            std::vector<SttAction> actions;
            if (ws.got_binary()) {
                std::string pcm = beast::buffers_to_string(buffer.data());
                auto feed = [&session, &pcm] { return session.feed(pcm); };
                actions = co_await offload(feed);
                if (const int code = co_await run(actions))
                    co_return code;
                continue;
            }
            const std::string frame = beast::buffers_to_string(buffer.data());
            auto on_text = [&session, &frame] { return session.text(frame); };
            actions = co_await offload(on_text);
            if (const int code = co_await run(actions))
                co_return code;
            nlohmann::json message = nlohmann::json::parse(frame, nullptr, false);
            const std::string type = message.is_object() && message.contains("type") &&
                                             message.at("type").is_string()
                                         ? message.at("type").get<std::string>()
                                         : std::string();
            if (type == "CloseStream") {
                auto finish = [&session] { return session.finish(); };
                actions = co_await offload(finish);
                if (const int code = co_await run(actions))
                    co_return code;
                if (!stalled)
                    co_return co_await close(1000, no_reason);
            } else if (type != "KeepAlive") {
                log_line("WARNING", "socket /ws/deepgram: unknown text message ignored");
            }
        }
    }
};

Server::Server(Api &api, const std::string &cert_file, const std::string &key_file)
    : _impl(std::make_unique<Impl>(api, cert_file, key_file)) {}

Server::~Server() = default;

unsigned short Server::listen(const std::string &address, unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    _impl->acceptor.open(endpoint.protocol());
    _impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    _impl->acceptor.bind(endpoint);
    _impl->acceptor.listen(asio::socket_base::max_listen_connections);
    return _impl->acceptor.local_endpoint().port();
}

void Server::run(int threads) {
    Impl &impl = *_impl;
    asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);

    // On a signal: stop accepting, give open connections up to 2 s to finish, then stop.
    asio::steady_timer grace(impl.ioc);
    const auto deadline = std::make_shared<std::chrono::steady_clock::time_point>();
    std::function<void()> wait_for_connections = [&] {
        if (impl.connections == 0 || std::chrono::steady_clock::now() >= *deadline) {
            impl.ioc.stop();
            return;
        }
        grace.expires_after(20ms);
        grace.async_wait([&](const beast::error_code &) { wait_for_connections(); });
    };
    impl.signals.async_wait([&](const beast::error_code &ec, int) {
        if (ec)
            return;
        log_line("INFO", "shutting down");
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        *deadline = std::chrono::steady_clock::now() + 2s;
        wait_for_connections();
    });

    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] { impl.ioc.run(); });
    impl.ioc.run();
    for (auto &t : pool)
        t.join();
    impl.engine_pool.stop();
    impl.engine_pool.join();
}

} // namespace zelvora::server
