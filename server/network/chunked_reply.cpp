/*
 * Sends an HTTP body in chunks over a connection and governs the silences in between. Each write
 * passes through _write(), which renews the deadline, stamps the time and remembers a failure;
 * StreamPulse works from that stamp to tell when a keep-alive is due. StreamWaits supplies the
 * pauses, which end at a time, on a posted wake-up or goodbye, or at a look at the client.
 */
#include "network/chunked_reply.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zelvora::server {

namespace {
// How often a wait looks whether its client is still there.
constexpr auto kClientCheck = 100ms;
} // namespace

bool client_left(Stream &stream) {
    tcp_info info{};
    socklen_t size = sizeof info;
    const int fd = beast::get_lowest_layer(stream).socket().native_handle();
    // Asks the kernel for the TCP state, so no byte is consumed. A failed query counts as "still
    // there", and a client that has closed only its sending side counts as gone.
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
}

// Head and first piece form one string and leave in one write. An empty first piece is left out
// because a chunk of size zero would end the body.
ChunkedReply::ChunkedReply(Stream &stream, const std::string &content_type,
                           const std::string &headers, bool keep_alive, const std::string &first)
    : _stream(stream)
    , _head("HTTP/1.1 200 OK\r\nServer: zelvora-backend\r\nContent-Type: " + content_type + "\r\n" +
            headers + "Transfer-Encoding: chunked\r\n" +
            (keep_alive ? "" : "Connection: close\r\n") + "\r\n" +
            (first.empty() ? std::string() : chunk(first))) {}

// The write refers to `bytes` without copying, so the caller's string must live until this
// returns. A failed write is stamped too, and _gone never goes back to false.
asio::awaitable<bool> ChunkedReply::_write(const std::string &bytes) {
    beast::error_code ec;
    beast::get_lowest_layer(_stream).expires_after(kRequestTimeout);
    co_await asio::async_write(_stream, asio::buffer(bytes),
                               asio::redirect_error(use_awaitable, ec));
    _last_write = std::chrono::steady_clock::now();
    _gone = _gone || ec;
    co_return !ec;
}

asio::awaitable<bool> ChunkedReply::begin() {
    if (_started)
        co_return true;
    // Set before the write suspends, so the head can't be sent twice.
    _started = true;
    co_return co_await _write(_head);
}

asio::awaitable<bool> ChunkedReply::send(const std::string &piece) {
    if (!co_await begin())
        co_return false;
    const std::string bytes = chunk(piece);
    co_return co_await _write(bytes);
}

asio::awaitable<bool> ChunkedReply::finish() {
    if (!co_await begin())
        co_return false;
    const std::string last_chunk = "0\r\n\r\n";
    co_return co_await _write(last_chunk);
}

void ChunkedReply::break_off() {
    beast::get_lowest_layer(_stream).close();
}

asio::awaitable<void> ChunkedReply::refuse(const Response &res, unsigned version, bool keep_alive) {
    co_await write_response(_stream, res, version, keep_alive);
}

StreamPulse::StreamPulse(ChunkedReply &reply, std::chrono::milliseconds head_after,
                         std::chrono::milliseconds every)
    : _reply(reply)
    , _head_at(std::chrono::steady_clock::now() + head_after)
    , _every(every) {}

std::chrono::steady_clock::time_point StreamPulse::due() const {
    // Before the head the time is fixed; afterwards it slides with each write. With an interval of
    // 10 s, a piece sent at 3 s moves the next beat to 13 s.
    return _reply.started() ? _reply.last_write() + _every : _head_at;
}

asio::awaitable<bool> StreamPulse::beat() {
    if (_reply.gone())
        co_return false;
    // Woken early: true here means only that no write has failed.
    if (std::chrono::steady_clock::now() < due())
        co_return true;
    if (!_reply.started())
        co_return co_await _reply.begin();
    // A comment line: every client of the format skips it.
    const std::string comment = ": keep-alive\n\n";
    co_return co_await _reply.send(comment);
}

StreamWaits::StreamWaits(SharedState &shared, const asio::any_io_executor &executor, Stream *client)
    : _executor(executor)
    , _timer(std::make_shared<asio::steady_timer>(executor))
    , _bye(std::make_shared<bool>(false))
    , _wake([timer = _timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); })
    , _goodbye(shared,
               [timer = _timer, bye = _bye, executor] {
                   // Posted because a timer may not be touched from two threads at once. The
                   // handler holds the timer and flag themselves, not `this`, which may be gone by
                   // then.
                   asio::post(executor, [timer, bye] {
                       *bye = true;
                       timer->cancel();
                   });
               })
    , _client(client) {}

asio::awaitable<void> StreamWaits::wait(asio::steady_timer::time_point until) {
    if (*_bye || _gone)
        co_return;
    // With a client to watch, a wait can end after 100 ms with nothing new, so callers must check
    // again and loop.
    if (_client)
        until = std::min(until, std::chrono::steady_clock::now() + kClientCheck);
    _timer->expires_at(until);
    beast::error_code ec;
    co_await _timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (_client && client_left(*_client))
        _gone = true;
}

} // namespace zelvora::server
