// All Boost.Beast code of the service lives in this file: it compiles slowly, so the
// decisions are kept in api.cpp and the engines.

#include <utility> // before asio on Boost 1.74

#include "server.h"

#include "api.h"
#include "engines.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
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

// Tcp_stream deadlines are absolute once set, so the code calls expires_after again before each
// step that should get a fresh allowance. A deadline that passes makes the pending read or write
// fail, and the coroutine then ends through its ordinary error path.
constexpr auto kHandshakeTimeout = 15s;
constexpr auto kRequestTimeout = 60s; // keep-alive idle and each read or write
constexpr auto kUpstreamConnectTimeout = 10s; // a provider's connect, TLS and handshake
constexpr auto kUpstreamCloseGrace = 3s;      // the provider's answer to our close

// Copies the Beast request into the plain Request that Api works with. Header names are folded to
// lower case, so lookups in r.headers must use lower-case keys. When a header is repeated, the
// value that comes last replaces the earlier ones.
Request to_request(const http::request<http::string_body> &req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto &field : req) {
        std::string name(field.name_string());
        // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative
        // value, and a byte above 0x7F would be negative where char is signed.
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
    }
    r.body = req.body();
    return r;
}

// Headers from the Response are set after the server name and content type, so an entry of the
// same name replaces them.
http::response<http::string_body> to_http(const Response &res, unsigned version, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    out.set(http::field::server, "zelvora-backend");
    out.set(http::field::content_type, res.content_type);
    for (const auto &[k, v] : res.headers)
        out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    out.prepare_payload();
    return out;
}

// The "type" of a JSON text frame; empty when it has none.
std::string message_type(const std::string &text) {
    // With exceptions turned off, malformed JSON gives a discarded value, for which is_object() is
    // false. Broken frames therefore end up with the same empty result as objects that carry no
    // string "type".
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    return message.is_object() && message.contains("type") && message.at("type").is_string()
               ? message.at("type").get<std::string>()
               : std::string();
}

// Frames one piece of a chunked body: the size in hexadecimal, then the data, each closed by CRLF.
// For "data: abc\n\n" the size is 6 + 3 + 2 = 11, so the chunk starts with "b\r\n". Size 0 is the
// mark that ends the body, so data must not be empty.
std::string chunk(const std::string &data) {
    std::ostringstream s;
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    return s.str();
}

} // namespace

// Holds what the connections share and runs them as coroutines. accept_loop starts one
// connection() per socket on a strand of its own; that reads requests and hands them to dispatch,
// or to socket_session for an upgrade. Everything belonging to one connection stays on its strand,
// so its state needs no locks, while blocking engine calls go through offload to the pool and come
// back to the strand.
struct Server::Impl {
    Api &api;
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    // At most four blocking calls run at once; a fifth waits in the queue while its coroutine
    // stays suspended, which costs no I/O thread.
    asio::thread_pool engine_pool{4}; // blocking engine calls run here, off the I/O threads
    // Retire reads this before it posts. A coroutine frame destroyed after run() has ended must
    // not hand work to a pool that has been stopped; the stream is then released by whoever
    // destroys the frame.
    std::atomic<bool> pool_open{true}; // false once the service has stopped running
    asio::signal_set signals{ioc, SIGINT, SIGTERM}; // before the port opens: none is missed
    std::atomic<int> connections{0};

    Impl(Api &a, const std::string &cert, const std::string &key) : api(a) {
        // Leaves TLS 1.2 and newer. The client contexts for providers use the same set of options.
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
        // Both loads throw when a file can't be read or parsed, so a bad certificate or key stops
        // construction before a port is opened.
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
        // An optional, so that R needs no default constructor. It is filled on the pool thread and
        // read on the strand after the wake-up, and the two never overlap. R can't be void.
        std::optional<R> result;
        std::exception_ptr error;
        // Waits "forever" until the engine's work is done; the strand orders the cancel
        // after the wait has begun.
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        // The lambda takes everything by reference. That works because this frame stays suspended
        // until the cancel below arrives, so f, result, error and done outlive the call; for the
        // same reason callers name their function object before they await.
        asio::post(engine_pool, [&] {
            try {
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
            // Posted to the strand instead of cancelling from the pool thread: a timer isn't safe
            // for concurrent use, and a cancel that came before async_wait would be lost and leave
            // the coroutine asleep.
            asio::post(executor, [&] { done.cancel(); });
        });
        beast::error_code ec;
        co_await done.async_wait(asio::redirect_error(use_awaitable, ec));
        // The ec of the wait is ignored, since being cancelled is the normal way to finish. What
        // counts is whether f left an exception or a result.
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // The socket is born on a new strand, and its executor is passed to co_spawn below.
            // Every coroutine and timer made from that executor later is serialised with the
            // connection, even with several threads running ioc.
            tcp::socket socket(asio::make_strand(ioc));
            beast::error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
            // The signal handler closes the acceptor. That aborts the pending accept, and the
            // is_open() check catches a close that falls between two accepts.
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
        // Counted down by a destructor so that each co_return, an exception and the destruction of
        // a suspended frame all take the connection off the number that shutdown waits for.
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
        // Lives outside the loop because a read may take in bytes of the next request on a
        // keep-alive connection; they have to be there when the next parser starts.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles one message, so each request gets a new one, and the body limit has
            // to be set on it again.
            http::request_parser<http::string_body> parser;
            parser.body_limit(api.config().limits.max_body_bytes);
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::body_limit) {
                log_line("WARNING", "request body over the limit: 413");
                const Response too_large = error_response(413, "request body too large");
                // The request was never fully parsed, so HTTP/1.1 is assumed (11) in place of its
                // version. Keep-alive is off because the unread rest of the body would otherwise
                // be taken for the next request.
                co_await write(stream, too_large, 11, false);
                break;
            }
            if (ec)
                break;
            http::request<http::string_body> req = parser.release();
            if (websocket::is_upgrade(req)) {
                // socket_session either refuses and shuts TLS down itself or moves the stream into
                // a websocket. In both cases the stream must not be touched here afterwards, hence
                // the return that skips the shutdown below.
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
        // Starts as the client's wish. The routes that answer through write() below keep it; the
        // event stream overrides it with false.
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
                // The lambda is named, and r and device are locals of this frame, so the
                // references used on the pool thread stay valid until offload resumes.
                auto speak = [this, &r, &device] { return api.speak(r, device); };
                res = co_await offload(speak);
            }
        } else if (path == "/api/claude/stream" && r.method == "POST") {
            // answer_stream writes its whole response itself, refusals included, and hands back
            // the status for the log line. Its head announces "Connection: close", so the
            // connection ends whatever the client asked for.
            const int status = co_await answer_stream(stream, r, req.version());
            log_line("INFO", "POST " + path + " " + std::to_string(status) + " (" +
                                 std::to_string(elapsed_ms(started)) + " ms)");
            co_return false;
        } else if (path == "/api/tts/speak" || path == "/api/claude/stream") {
            // Reached by these two paths with a method other than POST, because the POST branches
            // above have already taken theirs. The order of the branches is what separates 405
            // from 404.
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
        // The checks run from cheap to costly, and the session slot is taken last, so a request
        // that fails admission or parsing never occupies one.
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
        // Declared right after the successful acquire, so that each way out from here gives the
        // slot back exactly once. It is destroyed after retire below, that is, after the answer
        // stream has been handed to the pool.
        struct Release {
            SessionSlots &s;
            ~Release() { s.release(); }
        } release{api.slots()};

        std::shared_ptr<AnswerStream> answer;
        // A stream may join its provider's thread when it goes: that happens on the pool.
        struct Retire {
            Impl &impl;
            std::shared_ptr<AnswerStream> &stream;
            ~Retire() {
                // Moves the last reference into an empty task; the stream is destroyed together
                // with that task, on a pool thread. Joining a provider's thread on the strand
                // would block an I/O thread that other connections need.
                if (stream && impl.pool_open)
                    asio::post(impl.engine_pool, [s = std::move(stream)] {});
            }
        } retire{*this, answer};
        // Carries a failure out of the catch blocks, because co_await isn't allowed inside a
        // handler. It is used again in the loop below for a refusal that comes with the first
        // step.
        std::optional<Response> refused;
        try {
            auto start = [this, &request] {
                return std::shared_ptr<AnswerStream>(api.engines().answers->start(request));
            };
            answer = co_await offload(start);
        } catch (const Refusal &e) {
            refused = error_response(e.status, e.what());
        } catch (const std::exception &e) {
            // Other failures are logged in detail but reach the client as a fixed 502 text; a
            // Refusal brings its own status and message.
            log_line("ERROR", std::string("answer engine failed: ") + e.what());
            refused = error_response(502, "answer engine failed");
        }
        if (refused) {
            co_await write(stream, *refused, version, false);
            co_return refused->status;
        }

        beast::error_code ec;
        // Writes one piece and reports whether it went out. The buffer merely points at the
        // caller's string, so callers pass named strings that live through the await. After a
        // failed write the function returns 200, because the head had already settled the status.
        auto send = [&](const std::string &bytes) -> asio::awaitable<bool> {
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await asio::async_write(stream, asio::buffer(bytes),
                                       asio::redirect_error(use_awaitable, ec));
            co_return !ec;
        };
        // The head goes out with the first step (or the end), so that a provider's refusal
        // can still become the status.
        const std::string head = "HTTP/1.1 200 OK\r\nServer: zelvora-backend\r\n"
                                 "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        bool head_sent = false;
        const auto executor = co_await asio::this_coro::executor;
        // A stream with its own thread wakes this one through the timer instead of holding a
        // pool thread while the provider is silent.
        const auto woken = std::make_shared<asio::steady_timer>(executor);
        // Called by the answer stream, possibly from its own thread. It captures the timer by
        // shared pointer, so a call that comes after this coroutine has finished still finds a
        // living timer.
        const std::function<void()> wake = [woken, executor] {
            asio::post(executor, [woken] { woken->cancel(); });
        };
        auto next = [&answer] { return answer->next(); };
        asio::steady_timer timer(executor);
        for (;;) {
            std::optional<AnswerStep> step;
            try {
                // Three answers are possible. No value means that the stream can't say, so next()
                // may block and goes to the pool. False means nothing is there yet and wake will
                // be called. True means that next() can be called right here.
                const std::optional<bool> at_hand = answer->ready(wake);
                if (at_hand && !*at_hand) {
                    // A wake that arrives between ready() and the wait isn't lost: its cancel is
                    // posted to this strand and can't run before the coroutine suspends. After
                    // waking, the loop asks ready() again, so a needless wake does no harm.
                    woken->expires_at(asio::steady_timer::time_point::max());
                    co_await woken->async_wait(asio::redirect_error(use_awaitable, ec));
                    continue;
                }
                if (at_hand)
                    step = answer->next(); // at hand: returns at once
                else
                    step = co_await offload(next);
            } catch (const Refusal &e) {
                // Until the head is out, a refusal can still become a proper HTTP status. Once it
                // is out, the one signal left is to break the stream off, so the failure is turned
                // into a Break step.
                if (!head_sent) {
                    refused = error_response(e.status, e.what());
                } else {
                    log_line("ERROR", std::string("answer stream failed: ") + e.what());
                    step = AnswerStep{AnswerStep::Break, {}, 0};
                }
            } catch (const std::exception &e) {
                log_line("ERROR", std::string("answer stream failed: ") + e.what());
                step = AnswerStep{AnswerStep::Break, {}, 0};
            }
            if (refused) {
                co_await write(stream, *refused, version, false);
                co_return refused->status;
            }
            // Runs for the first step of whatever kind, and for an immediate end as well: an
            // answer without steps still gives a 200 head followed by the final chunk.
            if (!head_sent) {
                head_sent = true;
                if (!co_await send(head))
                    co_return 200;
            }
            if (!step)
                break;
            switch (step->kind) {
            case AnswerStep::Event:
            case AnswerStep::Raw: {
                // An Event is wrapped as one SSE message, a "data: " line closed by a blank line.
                // Raw data goes out unwrapped, so it has to bring its own SSE framing. Both become
                // one chunk.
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
                // Closing the TCP socket under TLS without the final chunk lets the client tell a
                // broken answer from a finished one, since a chunked body without its zero chunk
                // is incomplete.
                beast::get_lowest_layer(stream).close();
                co_return 200;
            }
        }
        // The result of this last write isn't looked at: the status is 200 either way, and the
        // connection ends next.
        const std::string last_chunk = "0\r\n\r\n";
        co_await send(last_chunk);
        co_return 200;
    }

    // Beast allows one write (a close counts as one) beside the pending read. Writers that
    // share a stream take turns through this gate; all of them run on the connection's
    // strand, so plain fields suffice.
    struct WriteGate {
        // The timer serves as a condition variable: acquire() waits on it, release() cancels the
        // wait. It has to run on the connection's strand, because busy and waiters are plain
        // fields.
        explicit WriteGate(const asio::any_io_executor &executor) : wake(executor) {}
        bool busy = false;
        int waiters = 0;
        asio::steady_timer wake;
        asio::awaitable<void> acquire() {
            // A loop, because release() wakes all the waiters at once. The first to resume takes
            // the gate, and the others find it busy and wait again.
            while (busy) {
                // Only the first waiter sets the expiry. Setting it cancels waits already pending
                // on the timer, so a second waiter doing so would wake the first for nothing, and
                // the two could go on waking each other.
                if (waiters++ == 0)
                    wake.expires_at(asio::steady_timer::time_point::max());
                beast::error_code ec;
                co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
                --waiters;
            }
            busy = true;
        }
        void release() {
            busy = false;
            wake.cancel();
        }
    };

    // State shared by a socket's reader, its watchdog and (relaying) the upstream pump.
    // The watchdog closes only while nobody writes, else the writer closes after its write.
    struct SocketState {
        // Takes over the connection's stream, after which the caller's Stream is an empty shell.
        // The object is held by shared pointer, because the watchdog and the relay's coroutines
        // can outlast the function that made it.
        explicit SocketState(Stream &&s) : ws(std::move(s)), out(ws.get_executor()) {}
        websocket::stream<Stream> ws;
        WriteGate out;
        // Starts at creation, so the idle limit also covers a program that connects and never
        // sends.
        std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
        // 0 means that no limit was hit. The reader and the writers look at it after each finished
        // operation, because the watchdog leaves the close to them while the write gate is taken.
        int limit_code = 0; // set by the watchdog when a limit ends the session
        std::string limit_reason;
        // Set as soon as somebody decides to close, before the close frame goes out. It makes
        // close_socket act once, and writers check it so that nothing is written after a close.
        bool closing = false;
        // Tells the watchdog, and the KeepAlive loop when relaying, that the session is over; they
        // notice it at their next timer wake-up.
        bool done = false;
    };

    asio::awaitable<void> refuse(Stream &stream, const Response &res, unsigned version) {
        // Expects the body to be a JSON object, as a parse failure would throw here. The message
        // under "error" goes to the log.
        log_line("WARNING", "socket /ws/deepgram refused: " + std::to_string(res.status) + " " +
                                nlohmann::json::parse(res.body).value("error", ""));
        co_await write(stream, res, version, false);
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(5s);
        // TLS is shut down here because connection() returns straight after socket_session and
        // skips its own shutdown.
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }

    // Everything that can be refused locally is checked before the websocket handshake, while the
    // answer can still be an ordinary HTTP status. The order is path, admission, language, engine,
    // slot; after that the session is either relayed to a provider or run by the engine in this
    // process.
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

        // The engine decides: if it names an upstream for this language, frames are relayed and no
        // SttSession is opened. The template argument selects the stream type, with or without
        // TLS, at compile time.
        if (const std::optional<SttUpstream> relay = api.engines().stt->upstream(language)) {
            if (relay->tls)
                co_await relay_session<TlsUpstream>(stream, req, *relay, language);
            else
                co_await relay_session<PlainUpstream>(stream, req, *relay, language);
            co_return;
        }

        // Opened before the program's handshake is completed, so an engine that refuses or fails
        // still gives an HTTP status. A relayed session differs: there the socket is accepted and
        // then closed with the reason.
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

        const std::shared_ptr<SocketState> state = co_await accept_socket(stream, req, language);
        if (!state)
            co_return;
        const int close_code = co_await socket_loop(*state, *session);
        // Without this the watchdog would keep polling a finished session and hold its socket
        // alive until one of the limits was reached.
        state->done = true;
        log_line("INFO", "socket /ws/deepgram closed (" + std::to_string(close_code) + ")");
    }

    // Completes the program's handshake and starts the session's watchdog; null when the
    // handshake failed.
    asio::awaitable<std::shared_ptr<SocketState>>
    accept_socket(Stream &stream, http::request<http::string_body> &req,
                  const std::string &language) {
        // Moves the stream out of the caller's hands, also when the handshake then fails. Callers
        // therefore just return on null and don't try to send a response.
        auto state = std::make_shared<SocketState>(std::move(stream));
        auto &ws = state->ws;
        // Turns off the deadline left over from reading the request. The websocket layer keeps its
        // own timeouts, and the old deadline would otherwise cut a healthy session 60 s after that
        // read began.
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
            res.set(http::field::server, "zelvora-backend");
        }));
        // A larger message fails the read with message_too_big, which read_frame turns into close
        // code 1009.
        ws.read_message_max(api.config().limits.max_ws_message_bytes);
        beast::error_code ec;
        // The upgrade request has already been read by connection(), so it is passed in here
        // instead of being read from the socket again.
        co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return nullptr;
        log_line("INFO", "socket /ws/deepgram opened (language " + language + ")");
        asio::co_spawn(co_await asio::this_coro::executor, watchdog(state), asio::detached);
        co_return state;
    }

    // Closes the program's socket once; writers in flight finish first.
    static asio::awaitable<void> close_socket(SocketState &state, int code,
                                              const std::string &reason) {
        if (state.closing)
            co_return;
        // Set before waiting for the gate, so that a second caller arriving meanwhile returns at
        // once. Callers must not hold state.out themselves: acquire() would then wait for a
        // release that can't come.
        state.closing = true;
        co_await state.out.acquire();
        beast::error_code ignored;
        const websocket::close_reason why(static_cast<websocket::close_code>(code),
                                          close_text(reason));
        co_await state.ws.async_close(why, asio::redirect_error(use_awaitable, ignored));
        state.out.release();
    }

    // A close frame carries at most 123 bytes of reason; cut on a character boundary.
    static std::string close_text(std::string reason) {
        if (reason.size() <= 123)
            return reason;
        // A control frame holds 125 bytes, of which the close code takes two. If a three-byte
        // character covers bytes 122 to 124, byte 123 is a continuation byte, so end steps back to
        // 122 and the whole character is dropped.
        std::size_t end = 123;
        while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80)
            --end;
        reason.resize(end);
        return reason;
    }

    // Reads one frame of the program's socket into `buffer`: 0 when one came, else the
    // session's close code (a limit the watchdog has hit closes the socket here).
    static asio::awaitable<int> read_frame(SocketState &state, beast::flat_buffer &buffer) {
        beast::error_code ec;
        co_await state.ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        // Checked before ec, because a close begun by the watchdog also makes this read fail, and
        // the session should report the limit and not the error. If the watchdog found the gate
        // busy, the close is sent from here; if the socket is closing already, close_socket does
        // nothing.
        if (state.limit_code) {
            co_await close_socket(state, state.limit_code, state.limit_reason);
            co_return state.limit_code;
        }
        // A peer that drops the connection right after its close frame still closed.
        if (ec == websocket::error::closed || (ec && state.ws.reason().code)) {
            const int code = state.ws.reason().code;
            co_return code ? code : 1005; // a close frame without a code
        }
        if (ec == websocket::error::message_too_big) {
            log_line("WARNING", "socket /ws/deepgram: message over the limit");
            co_return 1009; // the stream has sent its close frame itself
        }
        if (ec)
            co_return 1006;
        // Every complete data frame counts as a sign of life, text as well as audio, so a program
        // that pauses can hold off the idle limit with KeepAlive messages.
        state.last_frame = std::chrono::steady_clock::now();
        co_return 0;
    }

    // ---- Relaying to a provider's live socket ----------------------------------------------

    using PlainUpstream = websocket::stream<beast::tcp_stream>;
    using TlsUpstream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    // The provider's socket and what the relay's coroutines share about it.
    template <class Up> struct Relay {
        // The initialisers of out and pump_done read the member up, which works because up is
        // declared before them; members are initialised in the order of declaration. The
        // configuration is copied, so the relay's coroutines don't depend on the caller's
        // SttUpstream.
        Relay(std::shared_ptr<SocketState> s, std::unique_ptr<Up> u, const SttUpstream &c)
            : program(std::move(s)), up(std::move(u)), config(c), out(up->get_executor()),
              pump_done(up->get_executor(), asio::steady_timer::time_point::max()) {}
        std::shared_ptr<SocketState> program;
        std::unique_ptr<Up> up;
        SttUpstream config;
        WriteGate out; // writes to the provider: audio, requests, KeepAlive, the close
        std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
        // Set by whichever side ends first: the pump when the provider goes, relay_session when
        // the program does. The other side then treats the end as expected, and nothing more is
        // sent up.
        bool up_closing = false;
        // True from construction, so relay_session waits correctly even if the pump has not had
        // its first turn yet.
        bool pumping = true;
        asio::steady_timer pump_done; // cancelled when the pump has ended
    };

    // Connections run on different strands and so on different threads, and this map is shared
    // between them.
    std::mutex client_tls_mutex;
    std::map<std::string, std::unique_ptr<ssl::context>> client_tls; // by extra CA file

    // The TLS client context for providers: the system's trust plus `ca_file`. Throws when
    // the file can't be read.
    ssl::context &client_context(const std::string &ca_file) {
        std::lock_guard lock(client_tls_mutex);
        // Creates an empty slot on first use. If loading the CA file throws, the slot stays empty
        // and the next session tries again. Once filled it is reused, so later changes to the file
        // on disk aren't picked up. The returned reference stays valid because the map owns the
        // context by pointer and nothing is erased.
        auto &slot = client_tls[ca_file];
        if (!slot) {
            auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
            ctx->set_default_verify_paths();
            if (!ca_file.empty())
                ctx->load_verify_file(ca_file);
            ctx->set_verify_mode(ssl::verify_peer);
            slot = std::move(ctx);
        }
        return *slot;
    }

    // Why the provider turned the handshake down, from Deepgram's error body or header.
    static std::string refusal_text(const websocket::response_type &res,
                                    const std::string &secret) {
        // The first of the three keys that holds a string wins. The dg-error header is used when
        // the body gave nothing, and with neither the text ends at the HTTP status. The message
        // passes through without_secret because it goes both to the log and to the program.
        std::string message;
        const nlohmann::json body = nlohmann::json::parse(res.body(), nullptr, false);
        if (body.is_object())
            for (const char *key : {"err_msg", "message", "error"})
                if (body.contains(key) && body.at(key).is_string()) {
                    message = body.at(key).get<std::string>();
                    break;
                }
        if (message.empty())
            message = std::string(res["dg-error"]);
        std::string text = "speech-to-text provider refused the connection: HTTP " +
                           std::to_string(res.result_int());
        if (!message.empty())
            text += ": " + without_secret(message, secret);
        return text;
    }

    // Connects to the provider and opens its socket; empty when open, else why not.
    template <class Up> asio::awaitable<std::string> open_upstream(Up &up, const SttUpstream &u) {
        // Failures come back as text and aren't thrown, since relay_session has to send them to
        // the program as a close reason. This prefix marks failures to reach the provider, as
        // opposed to a handshake it answered with a refusal.
        const std::string unreachable = "speech-to-text provider unreachable: ";
        beast::error_code ec;
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto &tcp_layer = beast::get_lowest_layer(up);
        // One deadline, started before the name lookup, covers both the TCP connect and the TLS
        // handshake. The websocket handshake further down gets an allowance of its own.
        tcp_layer.expires_after(kUpstreamConnectTimeout);
        const tcp::resolver::results_type endpoints = co_await resolver.async_resolve(
            u.host, u.port, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return unreachable + ec.message();
        co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return unreachable + ec.message();
        tcp_layer.socket().set_option(tcp::no_delay(true), ec);
        if constexpr (std::is_same_v<Up, TlsUpstream>) {
            auto &tls = up.next_layer();
            // Sends the host name in the TLS hello (SNI), by which a server with several names
            // picks its certificate. It must be set before the handshake.
            SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
            // verify_peer in the context checks the chain of trust; this callback adds that the
            // certificate was issued for this host. Without it a valid certificate for some other
            // name would be accepted.
            tls.set_verify_callback(ssl::host_name_verification(u.host));
            co_await tls.async_handshake(ssl::stream_base::client,
                                         asio::redirect_error(use_awaitable, ec));
            if (ec)
                co_return unreachable + "TLS: " + ec.message();
        }
        // From here the websocket layer does the timing, and the connect deadline must not cut a
        // running session.
        tcp_layer.expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kUpstreamConnectTimeout;
        // No idle limit towards the provider: it may be silent for as long as the program pauses.
        // The session is bounded by the watchdog on the program's side, and the KeepAlive messages
        // take the place of pings.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        up.set_option(timeouts);
        up.set_option(websocket::stream_base::decorator(
            [headers = u.headers](websocket::request_type &req) {
                req.set(http::field::user_agent, "zelvora-backend");
                for (const auto &[name, value] : headers)
                    req.set(name, value);
            }));
        // Allows messages of up to 1 MiB from the provider; a larger one fails the pump's read and
        // so ends the session.
        up.read_message_max(1 << 20);
        const bool default_port = u.port == (std::is_same_v<Up, TlsUpstream> ? "443" : "80");
        // The Host header names the port when it isn't the scheme's default. Over TLS, port 443
        // gives just the host, while 8443 gives the host followed by ":8443".
        const std::string host = default_port ? u.host : u.host + ":" + u.port;
        websocket::response_type res;
        co_await up.async_handshake(res, host, u.target, asio::redirect_error(use_awaitable, ec));
        if (ec && res.result_int() != 0 && res.result_int() != 101)
            co_return refusal_text(res, u.secret);
        if (ec)
            co_return unreachable + without_secret(ec.message(), u.secret);
        co_return std::string();
    }

    // Relays one program socket to the provider: the provider's socket opens first, so a
    // refusal reaches the program as a close with the reason; then audio and requests go up,
    // results come down, and KeepAlive bridges the program's pauses.
    template <class Up>
    asio::awaitable<void> relay_session(Stream &stream, http::request<http::string_body> &req,
                                        const SttUpstream &upstream, const std::string &language) {
        const auto executor = co_await asio::this_coro::executor;
        std::unique_ptr<Up> up;
        std::string failure;
        // Building the TLS context can throw, for example when the CA file is unreadable. That
        // becomes a failure text like those of open_upstream, so both are reported in one place
        // below.
        try {
            if constexpr (std::is_same_v<Up, TlsUpstream>)
                up = std::make_unique<Up>(executor, client_context(upstream.ca_file));
            else
                up = std::make_unique<Up>(executor);
        } catch (const std::exception &e) {
            failure = std::string("speech-to-text provider unusable: ") + e.what();
        }
        if (failure.empty())
            failure = co_await open_upstream(*up, upstream);

        // The program's socket is accepted even when the provider has failed, because a close
        // frame can carry the reason. No frames are read from the program before the provider is
        // ready.
        const std::shared_ptr<SocketState> state = co_await accept_socket(stream, req, language);
        if (!state) {
            if (up)
                beast::get_lowest_layer(*up).close();
            co_return;
        }
        if (!failure.empty()) {
            log_line("WARNING", "socket /ws/deepgram: " + failure);
            co_await close_socket(*state, 1011, failure);
            state->done = true;
            log_line("INFO", "socket /ws/deepgram closed (1011)");
            co_return;
        }

        // The pump and the KeepAlive loop each hold a reference to the relay. They run on the same
        // strand as relay_up, so its flags and both write gates need no lock.
        auto relay = std::make_shared<Relay<Up>>(state, std::move(up), upstream);
        asio::co_spawn(executor, pump(relay), asio::detached);
        asio::co_spawn(executor, keepalive(relay), asio::detached);
        const int close_code = co_await relay_up(*relay);
        state->done = true;

        // The program's side has ended: close the provider's socket and wait for the pump,
        // at most a few seconds before the connection is cut.
        relay->up_closing = true;
        if (relay->up->is_open()) {
            co_await relay->out.acquire(); // a KeepAlive in flight finishes first
            const websocket::close_reason normal(websocket::close_code::normal);
            // Not awaited, because the time this may take is limited below. The handler holds the
            // relay so that the stream outlives the operation. The provider can still deliver
            // messages until its own close arrives, and the pump goes on reading them.
            relay->up->async_close(normal, [relay](const beast::error_code &) {});
        }
        // If the pump has already ended, its cancel came before this wait and would be missed, so
        // the flag is checked first. Waiting here also means that the caller's session slot is not
        // given back while the provider's socket is still in use.
        if (relay->pumping) {
            relay->pump_done.expires_after(kUpstreamCloseGrace);
            beast::error_code ec;
            co_await relay->pump_done.async_wait(asio::redirect_error(use_awaitable, ec));
            if (relay->pumping) {
                // The grace period has run out. Closing TCP makes the pump's pending read fail, so
                // the second wait, which has no limit, ends soon after.
                beast::get_lowest_layer(*relay->up).close();
                relay->pump_done.expires_at(asio::steady_timer::time_point::max());
                co_await relay->pump_done.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        }
        log_line("INFO", "socket /ws/deepgram closed (" + std::to_string(close_code) + ")");
    }

    // The program's frames to the provider; returns the program socket's close code.
    template <class Up> asio::awaitable<int> relay_up(Relay<Up> &relay) {
        SocketState &state = *relay.program;
        Up &up = *relay.up;
        for (;;) {
            beast::flat_buffer buffer;
            if (const int code = co_await read_frame(state, buffer))
                co_return code;
            if (relay.up_closing)
                continue; // the provider has gone; the pump is closing the program's socket
            // Audio goes up as it came; of the text frames only the requests the provider
            // knows, rebuilt from their type.
            const bool binary = state.ws.got_binary();
            std::string request;
            if (!binary) {
                const std::string type = message_type(beast::buffers_to_string(buffer.data()));
                // An allow-list: other text is logged and dropped. A frame such as
                // {"type":"Finalize","x":1} goes up as {"type":"Finalize"}, so extra fields from
                // the program never reach the provider.
                if (type != "CloseStream" && type != "KeepAlive" && type != "Finalize") {
                    log_line("WARNING", "socket /ws/deepgram: unknown text message ignored");
                    continue;
                }
                request = nlohmann::json{{"type", type}}.dump();
            }
            // Points into buffer or request, both of which live until the end of this turn of the
            // loop and so outlast the write.
            const asio::const_buffer frame =
                binary ? buffer.data() : asio::const_buffer(request.data(), request.size());
            co_await relay.out.acquire();
            // Text or binary is a setting of the whole stream, and the KeepAlive loop switches it
            // too. It has to be set while holding the gate, or audio could go out marked as text.
            up.binary(binary);
            beast::error_code write_error;
            co_await up.async_write(frame, asio::redirect_error(use_awaitable, write_error));
            // Puts off the next KeepAlive, which is due one interval after this moment.
            relay.last_sent = std::chrono::steady_clock::now();
            relay.out.release();
            // A failed write means the provider's socket is gone; its reader reports why.
        }
    }

    // The provider's messages to the program: "Results" pass as they come, the rest (Metadata,
    // SpeechStarted, UtteranceEnd) stays here. The provider's close ends the program's socket.
    template <class Up> asio::awaitable<void> pump(std::shared_ptr<Relay<Up>> relay) {
        SocketState &state = *relay->program;
        Up &up = *relay->up;
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            co_await up.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec)
                break;
            if (!up.got_text())
                continue;
            if (message_type(beast::buffers_to_string(buffer.data())) != "Results")
                continue;
            co_await state.out.acquire();
            // Checked again once the gate is held: a close may have begun while this coroutine
            // waited, and nothing may be written after it. Reading goes on so that the provider's
            // stream is still drained to its end.
            if (state.closing) {
                state.out.release();
                continue;
            }
            state.ws.text(true);
            beast::error_code write_error;
            co_await state.ws.async_write(buffer.data(),
                                          asio::redirect_error(use_awaitable, write_error));
            state.out.release();
            // The watchdog may have hit a limit during the write and left the close to this
            // writer. The gate is released first, since close_socket takes it itself.
            if (state.limit_code)
                co_await close_socket(state, state.limit_code, state.limit_reason);
        }
        // The provider ended first, so the program has to be told. If up_closing is already set,
        // the program's side has gone and there is nobody to tell.
        if (!relay->up_closing) {
            relay->up_closing = true;
            const auto &why = up.reason();
            if (ec == websocket::error::closed && why.code == websocket::close_code::normal) {
                co_await close_socket(state, 1000, std::string()); // after the flush
            } else {
                // A dropped connection has no close code of its own and counts as 1006. The
                // program then receives 1011 through sendable_code, since 1006 may not appear in a
                // frame, together with the text of the error.
                const int code = ec == websocket::error::closed ? static_cast<int>(why.code) : 1006;
                std::string reason = "speech-to-text provider closed the stream (" +
                                     std::to_string(code) + ")";
                if (ec == websocket::error::closed && !why.reason.empty())
                    reason += ": " + without_secret(std::string(why.reason.data(), why.reason.size()), relay->config.secret);
                else if (ec != websocket::error::closed)
                    reason = "speech-to-text provider connection lost: " + ec.message();
                log_line("WARNING", "socket /ws/deepgram: " + reason);
                co_await close_socket(state, sendable_code(code), reason);
            }
        }
        // The flag is cleared before the cancel, because relay_session tells a finished pump from
        // an expired grace period by the flag and not by the timer's error code.
        relay->pumping = false;
        relay->pump_done.cancel();
    }

    // Close codes a close frame may carry; the rest (1005, 1006, 1015, unknown) become 1011.
    static int sendable_code(int code) {
        const bool ok = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                        (code >= 3000 && code <= 4999);
        return ok ? code : 1011;
    }

    // KeepAlive to the provider whenever the program has sent nothing for the interval.
    template <class Up> asio::awaitable<void> keepalive(std::shared_ptr<Relay<Up>> relay) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const std::string message = R"({"type":"KeepAlive"})";
        for (;;) {
            // Sleeps until the earliest moment a KeepAlive could be due. With an interval of 5 s
            // and audio sent at second 3, a timer set at second 0 fires at 5, finds 5 < 8 and
            // sleeps on until 8. Sending audio therefore never has to touch this timer.
            timer.expires_at(relay->last_sent + relay->config.keepalive);
            beast::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            // The end of a session is noticed when the timer next fires, so this coroutine can
            // keep the relay object alive for up to one interval after the close.
            if (relay->up_closing || relay->program->done)
                co_return;
            if (std::chrono::steady_clock::now() < relay->last_sent + relay->config.keepalive)
                continue;
            co_await relay->out.acquire();
            // Waiting for the gate may have taken a while, and the provider's socket may have
            // begun to close in the meantime.
            if (relay->up_closing) {
                relay->out.release();
                co_return;
            }
            relay->up->text(true);
            co_await relay->up->async_write(asio::buffer(message),
                                            asio::redirect_error(use_awaitable, ec));
            // Updated even when the write failed; otherwise the due time would stay in the past
            // and the loop would spin without sleeping.
            relay->last_sent = std::chrono::steady_clock::now();
            relay->out.release();
        }
    }

    // Ends a session that has run too long or heard nothing for too long.
    asio::awaitable<void> watchdog(std::shared_ptr<SocketState> state) {
        const auto &limits = api.config().limits;
        const auto started = std::chrono::steady_clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!state->done) {
            // The limits are polled, so a session may overrun one by about 200 ms. In exchange,
            // read_frame merely stores a time and never has to rearm a timer.
            timer.expires_after(200ms);
            beast::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (state->done)
                co_return;
            const auto now = std::chrono::steady_clock::now();
            // Tested before the idle limit, so when both have passed the session is reported as
            // too long, with code 1008 and not 1011.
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
            // The code and reason are stored before this test. If a writer holds the gate, it
            // finds them after its write and closes the socket itself, so the watchdog doesn't
            // wait behind a slow peer.
            if (!state->out.busy)
                co_await close_socket(*state, state->limit_code, state->limit_reason);
            co_return;
        }
    }

    // Reads frames and carries out the engine's actions; returns the close code.
    asio::awaitable<int> socket_loop(SocketState &state, SttSession &session) {
        auto &ws = state.ws;
        beast::error_code ec;
        // Set by a Stall action and never cleared: from then on nothing is sent and incoming
        // frames are read and thrown away, until the program closes or the watchdog steps in.
        bool stalled = false;
        const std::string no_reason;
        asio::steady_timer timer(co_await asio::this_coro::executor);

        auto close = [&](int code, const std::string &reason) -> asio::awaitable<int> {
            co_await close_socket(state, code, reason);
            co_return code;
        };
        // Carries out actions; a close code once the socket is closed, else 0.
        auto run = [&](const std::vector<SttAction> &actions) -> asio::awaitable<int> {
            // Actions run strictly in order, and the next frame isn't read until the list is done.
            // A Delay therefore holds back both the later actions and the reading, and a fast
            // sender is slowed by the socket itself.
            for (const SttAction &a : actions) {
                if (stalled)
                    co_return 0;
                switch (a.kind) {
                case SttAction::Send:
                    // A close begun by the watchdog must not be followed by a message; its limit
                    // code then becomes the result of the session.
                    if (state.closing)
                        co_return state.limit_code ? state.limit_code : 1000;
                    ws.text(true);
                    co_await state.out.acquire();
                    co_await ws.async_write(asio::buffer(a.text),
                                            asio::redirect_error(use_awaitable, ec));
                    state.out.release();
                    // The watchdog leaves the close to a writer that holds the gate, so the limit
                    // has to be checked after each write, once the gate is free again.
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
            if (const int code = co_await read_frame(state, buffer))
                co_return code;
            if (stalled)
                continue;
            std::vector<SttAction> actions;
            if (ws.got_binary()) {
                // A copy owned by this frame, since the lambda refers to it from a pool thread.
                // Awaiting each call before the next read also means that the session is never
                // entered by two calls at once.
                std::string pcm = beast::buffers_to_string(buffer.data());
                auto feed = [&session, &pcm] { return session.feed(pcm); };
                actions = co_await offload(feed);
                if (const int code = co_await run(actions))
                    co_return code;
                continue;
            }
            const std::string frame = beast::buffers_to_string(buffer.data());
            auto on_text = [&session, &frame] { return session.text(frame); };
            // The engine sees each text frame, unknown types included, before the type is examined
            // here. The type merely decides whether the session finishes and whether a warning is
            // logged.
            actions = co_await offload(on_text);
            if (const int code = co_await run(actions))
                co_return code;
            const std::string type = message_type(frame);
            if (type == "CloseStream") {
                auto finish = [&session] { return session.finish(); };
                actions = co_await offload(finish);
                if (const int code = co_await run(actions))
                    co_return code;
                // After CloseStream the remaining results are sent first and the socket is then
                // closed with 1000. A stalled session stays open instead, and the loop goes on
                // reading.
                if (!stalled)
                    co_return co_await close(1000, no_reason);
            } else if (type != "KeepAlive") {
                log_line("WARNING", "socket /ws/deepgram: unknown text message ignored");
            }
        }
    }
};

// Builds the TLS context and the signal set but opens no port. Throws when the certificate or the
// key can't be loaded.
Server::Server(Api &api, const std::string &cert_file, const std::string &key_file)
    : _impl(std::make_unique<Impl>(api, cert_file, key_file)) {}

// Defined here because destroying the unique_ptr needs the complete type Impl, which exists in
// this source alone.
Server::~Server() = default;

// To be called before run(). The calls throw on failure, for instance when the port is taken. With
// port 0 the system chooses a free one, which is why the port actually bound is returned.
unsigned short Server::listen(const std::string &address, unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    _impl->acceptor.open(endpoint.protocol());
    // Has to be set before bind. It lets a restarted service take the port again while old
    // connections still linger in TIME_WAIT.
    _impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    _impl->acceptor.bind(endpoint);
    _impl->acceptor.listen(asio::socket_base::max_listen_connections);
    return _impl->acceptor.local_endpoint().port();
}

// Blocks until a signal has ended the service. The calling thread is one of the workers, so
// threads = 4 starts three more, and a value of 1 or less leaves just the caller.
void Server::run(int threads) {
    Impl &impl = *_impl;
    asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);

    // On a signal: stop accepting, give open connections up to 2 s to finish, then stop.
    asio::steady_timer grace(impl.ioc);
    const auto deadline = std::make_shared<std::chrono::steady_clock::time_point>();
    // Checks every 20 ms and rearms itself through the timer. It captures locals of run() by
    // reference, which holds because run() doesn't leave before ioc has stopped and its threads
    // are joined.
    std::function<void()> wait_for_connections = [&] {
        // The count covers idle keep-alive connections too, so one of those makes the shutdown use
        // its full two seconds.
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
        // Ends accept_loop by aborting its pending accept. Connections already open go on until
        // they finish or ioc is stopped.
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
    // Set after the last I/O thread has ended, so no coroutine is running any more. Frames that
    // are still suspended get destroyed later, and their Retire must not post to the pool.
    impl.pool_open = false;
    impl.engine_pool.stop(); // work not yet started is dropped (and so released)
    // Engine calls already running can't be interrupted, so run() returns only when they have
    // finished, which may be later than the two seconds of grace.
    impl.engine_pool.join();
}

} // namespace zelvora::server
