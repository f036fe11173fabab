#pragma once
// The few BSD socket calls the tests' blocking loopback peers make, on POSIX and on Winsock,
// whose calls differ only in names and types.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace zelvora::test {

#ifdef _WIN32
using socket_handle = SOCKET;
inline constexpr socket_handle kNoSocket = INVALID_SOCKET;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kNoSignal = 0; // Winsock raises no signal on a closed peer
#else
using socket_handle = int;
inline constexpr socket_handle kNoSocket = -1;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// A listening TCP socket on 127.0.0.1 with a port of the system's choice; `port` receives it.
socket_handle listen_on_loopback(int &port, int backlog = 64);
void close_socket(socket_handle s);
// Waits up to `timeout_ms` for `s` to be readable (or closed); `revents` receives poll's bits.
int poll_socket(socket_handle s, int timeout_ms, short *revents = nullptr);
// recv and send with the sizes every system takes; -1 on an error.
long receive_some(socket_handle s, char *data, std::size_t size, int flags = 0);
long send_all(socket_handle s, const char *data, std::size_t size);

} // namespace zelvora::test
