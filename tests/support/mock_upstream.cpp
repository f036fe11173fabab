#include "support/mock_upstream.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(_listener, 64) != 0)
        throw std::runtime_error("mock upstream cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(_listener, reinterpret_cast<sockaddr *>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _thread = std::thread([this] {
        while (!_stop) {
            pollfd p{_listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept(_listener, nullptr, nullptr);
            if (client < 0)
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
    ::close(_listener);
}

void MockUpstream::on(const std::string &path_prefix, MockResponse response) {
    std::lock_guard lock(_mutex);
    _routes[path_prefix] = std::move(response);
}

std::vector<MockUpstream::Seen> MockUpstream::seen() {
    std::lock_guard lock(_mutex);
    return _seen;
}

void MockUpstream::serve(int client) {
    std::string request;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    while (true) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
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
        pollfd p{client, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) > 0 &&
               ((p.revents & (POLLHUP | POLLERR)) || ::recv(client, &byte, 1, MSG_PEEK) <= 0);
    };
    for (const auto &piece : response.pieces) {
        // A long hold ends when the stand-in goes, or when the service leaves.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(piece.delay_ms);
        while (!_stop && std::chrono::steady_clock::now() < until) {
            if (peer_left()) {
                std::lock_guard lock(_mutex);
                _seen[index].left_early = true;
                ::close(client);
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
        ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (response.break_off)
        ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

} // namespace zelvora::test
