/*
 * Takes one accepted connection through its TLS handshake, then reads requests in a loop and
 * passes each to an API call or a streaming session. Requests that the parser or the
 * transfer-coding check turns down are answered inside the loop and end the connection. Otherwise
 * dispatch() tells the loop whether to read another request, while a WebSocket upgrade leaves it
 * for good. The connection count and the handshake bookkeeping sit in SharedState, shared with the
 * listener and the other connections.
 */
#include "network/http_session.h"

#include "network/answer_session.h"
#include "network/socket_session.h"
#include "network/speech_session.h"
#include "wire.h"

#include <array>

namespace zelvora::server {

namespace {

constexpr std::size_t kHeaderLimit =
    std::size_t{8} * 1024; // request line and header fields together

// Reads and drops what a refused client still sends, for a moment, so that closing with
// unread data doesn't reset the connection before the client has read the refusal.
asio::awaitable<void> linger(Stream &stream) {
    // Set once, before the loop: the 500 ms cover the reads together, so a client that trickles
    // bytes can't extend them. The loop also stops once 1 MiB has been dropped.
    beast::get_lowest_layer(stream).expires_after(500ms);
    std::array<char, std::size_t{16} * 1024> sink;
    std::size_t total = 0;
    beast::error_code ec;
    while (!ec && total < std::size_t{1024} * 1024)
        total += co_await stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(use_awaitable, ec));
}

// The service reads bodies as they are or chunked. Any other coding (gzip, or gzip then
// chunked) would leave the body unread and parsed as a next request.
bool unsupported_transfer_coding(const HttpRequest &req) {
    // find() below returns only the first field, so a second one could hide another coding.
    if (req.count(http::field::transfer_encoding) > 1)
        return true;
    const auto field = req.find(http::field::transfer_encoding);
    if (field == req.end())
        return false;
    beast::string_view coding = field->value();
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
    // The whole value is compared, in any letter case: " Chunked " passes once trimmed, "gzip,
    // chunked" doesn't.
    return !beast::iequals(coding, "chunked");
}

// Every endpoint of the service but the socket takes POST alone; a 405 says so (Allow).
Response method_not_allowed() {
    Response res = error_response(405, "use POST");
    res.headers["Allow"] = "POST";
    return res;
}

} // namespace

asio::awaitable<void> HttpSession::run(SharedState &shared, tcp::socket socket) {
    // The listener counted this connection when it accepted it.
    struct Count {
        // The destructor runs on every way out of the coroutine, early returns included. Declared
        // ahead of the stream, it is destroyed after it, so the count drops only once the stream
        // is gone; shutdown waits for this count to reach zero.
        std::atomic<int> &n;
        ~Count() { --n; }
    } count{shared.connections};
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // The lookup fails when the client has already disconnected; such connections go on under the
    // empty address.
    const std::string address = ec ? std::string() : peer.address().to_string();
    // One address can't hold every slot with connections that never finish their handshake.
    if (!shared.handshake_started(address))
        co_return;
    Stream stream(beast::tcp_stream(std::move(socket)), shared.tls);
    beast::get_lowest_layer(stream).expires_after(
        std::chrono::seconds(shared.api.config().limits.tls_handshake_seconds));
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(use_awaitable, ec));
    // Pairs with the handshake_started() that returned true. It comes before the error check so
    // that a failed or timed-out handshake is reported as ended too.
    shared.handshake_ended(address);
    if (ec) {
        shared.handshake_failed(ec == beast::error::timeout ? "no handshake in time"
                                                            : ec.message());
        co_return;
    }
    // Outlives the single request: one read may also bring in the start of the next, pipelined
    // request, and those bytes must still be there on the next round.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message only, hence a new one, with its limits set again, on each
        // round.
        http::request_parser<http::string_body> parser;
        parser.body_limit(shared.api.config().limits.max_body_bytes);
        parser.header_limit(kHeaderLimit);
        // Covers the idle wait for a request as well as its reading, so a kept-alive connection
        // that stays silent this long ends here.
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        // A request the parser refuses gets its status and one log line (never its contents).
        std::optional<Response> malformed;
        // Order matters: the two limit errors belong to the same category as the general case
        // below and would otherwise be answered with 400. That case compares categories to tell
        // parser errors from network ones. A client that closes between requests (end_of_stream)
        // or in the middle of one (partial_message) gets no answer.
        if (ec == http::error::body_limit) {
            log_line("WARNING", "request body over the limit: 413");
            malformed = error_response(413, "request body too large");
        } else if (ec == http::error::header_limit) {
            log_line("WARNING", "request refused: 431 header fields too large");
            malformed = error_response(431, "request header fields too large");
        } else if (ec &&
                   ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            log_line("WARNING", "request refused: 400 malformed request (" + ec.message() + ")");
            malformed = error_response(400, "malformed request");
        } else if (!ec && unsupported_transfer_coding(parser.get())) {
            log_line("WARNING", "request refused: 501 transfer coding not supported");
            malformed = error_response(501, "transfer coding not supported: send the body as "
                                            "it is or chunked");
        }
        if (malformed) {
            // 11 stands for HTTP/1.1, as a request that failed to parse may have no usable
            // version. The connection can't be kept, since where the next request would begin is
            // unknown.
            co_await write_response(stream, *malformed, 11, false);
            co_await linger(stream);
            break;
        }
        if (ec)
            break;
        HttpRequest req = parser.release();
        // The socket session runs the connection to its end, so neither another request nor the
        // TLS shutdown below follows.
        if (websocket::is_upgrade(req)) {
            co_await SocketSession::run(shared, stream, req);
            co_return;
        }
        const bool keep_alive = co_await dispatch(shared, stream, req);
        if (!keep_alive)
            break;
    }
    // A fresh deadline, so that a client that never answers the TLS close can't hold the
    // connection open.
    beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

// Plain replies are collected in `res` and share the write and log line at the end. The two
// streaming sessions write their own response, so their branches log the status and return
// directly.
asio::awaitable<bool> HttpSession::dispatch(SharedState &shared, Stream &stream,
                                            const HttpRequest &req) {
    Api &api = shared.api;
    const auto started = std::chrono::steady_clock::now();
    const Request r = to_request(req);
    const std::string path = target_path(r.target);
    Response res;
    bool keep_alive = req.keep_alive();
    if (path == wire::AUTHORIZE_PATH || path == wire::AUTHORIZE_STT_PATH) {
        res = r.method != "POST"
                  ? method_not_allowed()
                  : api.authorize(r, path == wire::AUTHORIZE_PATH ? TokenKind::Answer
                                                                  : TokenKind::Transcription);
        // Suspends only this coroutine; the I/O thread goes on serving other connections.
        if (res.delay_ms > 0) { // a scripted stall
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(res.delay_ms));
            beast::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
    } else if (path == wire::PROMPT_AHEAD_PATH) {
        res = r.method != "POST" ? method_not_allowed() : api.read_prompt_ahead(r);
    } else if (path == wire::SPEECH_PATH && r.method == "POST") {
        // The pair holds the status sent, for the log, and whether the connection can take another
        // request.
        const std::pair<int, bool> outcome =
            co_await SpeechSession::run(shared, stream, r, req.version(), keep_alive);
        // 499: the client left before its speech began; nothing went wrong here.
        log_line(outcome.first < 400 || outcome.first == 499 ? "INFO" : "WARNING",
                 "POST " + path + " " + std::to_string(outcome.first) + " (" +
                     std::to_string(elapsed_ms(started)) + " ms)");
        co_return outcome.second;
    } else if (path == wire::ANSWER_PATH && r.method == "POST") {
        const int status = co_await AnswerSession::run(shared, stream, r, req.version());
        log_line("INFO", "POST " + path + " " + std::to_string(status) + " (" +
                             std::to_string(elapsed_ms(started)) + " ms)");
        // The end of an answer stream closes the connection, whatever the client asked for.
        co_return false;
    } else if (path == wire::SPEECH_PATH || path == wire::ANSWER_PATH) {
        // POST was taken by the branches above, so only other methods get here.
        res = method_not_allowed();
    } else {
        res = error_response(404, "no such endpoint");
    }
    // Error replies such as 404 and 405 leave keep_alive as the client requested it: the request
    // was read whole, so the next one can follow.
    co_await write_response(stream, res, req.version(), keep_alive);
    log_line(res.status < 400 ? "INFO" : "WARNING",
             r.method + " " + path + " " + std::to_string(res.status) + " (" +
                 std::to_string(elapsed_ms(started)) + " ms)");
    co_return keep_alive;
}

} // namespace zelvora::server
