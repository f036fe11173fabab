#pragma once
// The listening socket and the run loop: accepts connections up to the cap, hands each to an
// HttpSession on a strand of its own, and stops on SIGINT or SIGTERM after a short grace
// period. The soft limit of open files is raised to the hard limit when it is made.

#include "network/shared_state.h"

namespace zelvora::server {

class Listener {
public:
    explicit Listener(SharedState &shared);

    // Binds and listens; the chosen port (useful with port 0).
    unsigned short listen(const std::string &address, unsigned short port);
    // Runs until a signal; `threads` I/O threads including the caller's. False when engine
    // calls were still running at the end of the grace period: the caller ends the process
    // at once rather than wait for them.
    bool run(int threads);

private:
    asio::awaitable<void> accept_loop();
    // `strand` is the one it runs on, the acceptor's: its timer waits there too.
    asio::awaitable<void> trim_after_bursts(asio::strand<asio::io_context::executor_type> strand);

    SharedState &_shared;
    tcp::acceptor _acceptor;
    int _peak = 0; // the most connections open at once since the last trim (acceptor strand)
    asio::signal_set _signals; // made before the port opens: none is missed
};

} // namespace zelvora::server
