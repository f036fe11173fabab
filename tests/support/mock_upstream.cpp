#include "support/mock_upstream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zelvora::test {

MockResponse sse_response(const std::vector<std::string> &events, int delay_ms) {
    MockResponse r;
    r.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Connection: close\r\n\r\n",
                        0});
    for (const std::string &e : events)
        r.pieces.push_back({e, delay_ms});
    return r;
}

MockResponse plain_response(int status, const std::string &content_type, const std::string &body) {
    MockResponse r;
    r.pieces.push_back({"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " +
                            content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body,
                        0});
    return r;
}

MockUpstream::MockUpstream() {
    _listener = listen_on_loopback(_port);
    _thread = std::thread([this] {
        while (!_stop) {
            if (poll_socket(_listener, 100) <= 0)
                continue;
            const socket_handle client = ::accept(_listener, nullptr, nullptr);
            if (client == kNoSocket)
                continue;
            std::lock_guard lock(_mutex);
            _clients.emplace_back([this, client] { serve(client); });
        }
    });
}

MockUpstream::~MockUpstream() {
    _stop = true;
    _thread.join();
    for (auto &t : _clients)
        t.join();
    close_socket(_listener);
}

void MockUpstream::on(const std::string &path_prefix, MockResponse response) {
    std::lock_guard lock(_mutex);
    _routes[path_prefix] = std::move(response);
}

std::vector<MockUpstream::Seen> MockUpstream::seen() {
    std::lock_guard lock(_mutex);
    return _seen;
}

void MockUpstream::serve(socket_handle client) {
    std::string request;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    while (true) {
        const long n = receive_some(client, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = request.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::string lower = request.substr(0, header_end);
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = lower.find("content-length:");
                if (at != std::string::npos)
                    content_length = std::stoul(lower.substr(at + 15));
            }
        }
        if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length)
            break;
    }
    Seen seen;
    const size_t line_end = request.find("\r\n");
    seen.request_line = request.substr(0, line_end);
    if (header_end != std::string::npos) {
        seen.headers = request.substr(line_end + 2, header_end - line_end - 2);
        seen.body = request.substr(header_end + 4);
    }
    MockResponse response = plain_response(404, "text/plain", "no route");
    std::size_t index = 0;
    {
        std::lock_guard lock(_mutex);
        index = _seen.size();
        _seen.push_back(seen);
        const std::string path = seen.request_line.substr(seen.request_line.find(' ') + 1);
        for (const auto &[prefix, r] : _routes)
            if (path.rfind(prefix, 0) == 0)
                response = r;
    }
    // The service's side closed (its end of the stream, or a reset): it gave the answer up.
    const auto peer_left = [client] {
        short revents = 0;
        char byte;
        return poll_socket(client, 0, &revents) > 0 &&
               ((revents & (POLLHUP | POLLERR)) || receive_some(client, &byte, 1, MSG_PEEK) <= 0);
    };
    for (const auto &piece : response.pieces) {
        // A long hold ends when the stand-in goes, or when the service leaves.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(piece.delay_ms);
        while (!_stop && std::chrono::steady_clock::now() < until) {
            if (peer_left()) {
                std::lock_guard lock(_mutex);
                _seen[index].left_early = true;
                close_socket(client);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min<long>(20, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       until - std::chrono::steady_clock::now())
                                       .count())));
        }
        std::string bytes = piece.bytes;
        for (auto at = bytes.find(kNowMarker); at != std::string::npos; at = bytes.find(kNowMarker))
            bytes.replace(
                at, std::strlen(kNowMarker),
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        send_all(client, bytes.data(), bytes.size());
    }
    if (response.break_off)
        ::shutdown(client, kShutBoth);
    close_socket(client);
}

} // namespace zelvora::test
