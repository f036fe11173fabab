#include "platform/end_request.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvora {

namespace {

// The write end of the self-pipe: a signal handler may only do async-signal-safe things, so
// it writes one byte and the event loop does the rest.
int g_signal_fd = -1;

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fd, &byte, 1);
    errno = saved;
}

} // namespace

void on_end_request(QObject *context, std::function<void()> end) {
    if (g_signal_fd >= 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return; // the default action (ending at once) stays: nothing is lost but the last move
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK); // a flood of signals never blocks the handler
    g_signal_fd = fds[1];
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd = fds[0], end] {
        char bytes[16];
        [[maybe_unused]] const ssize_t n = ::read(fd, bytes, sizeof bytes);
        end();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace zelvora
