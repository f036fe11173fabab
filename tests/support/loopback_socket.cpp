#include "support/loopback_socket.h"

#include <stdexcept>

namespace zelvora::test {

namespace {
#ifdef _WIN32
// Winsock is started once per process, before the first socket, and left to the process's end
// (WSACleanup at exit would pull it from under a peer still being joined).
void start_sockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("Winsock did not start");
}
#else
void start_sockets() {}
#endif
} // namespace

socket_handle listen_on_loopback(int &port, int backlog) {
    start_sockets();
    const socket_handle s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s == kNoSocket || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (s != kNoSocket)
            close_socket(s);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return s;
}

void close_socket(socket_handle s) {
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

int poll_socket(socket_handle s, int timeout_ms, short *revents) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
#ifdef _WIN32
    const int n = ::WSAPoll(&p, 1, timeout_ms);
#else
    const int n = ::poll(&p, 1, timeout_ms);
#endif
    if (revents)
        *revents = p.revents;
    return n;
}

long receive_some(socket_handle s, char *data, std::size_t size, int flags) {
    return static_cast<long>(::recv(s, data, static_cast<int>(size), flags));
}

long send_all(socket_handle s, const char *data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const long n =
            static_cast<long>(::send(s, data + sent, static_cast<int>(size - sent), kNoSignal));
        if (n <= 0)
            return -1;
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<long>(sent);
}

} // namespace zelvora::test
