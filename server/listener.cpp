/*
 * Accepts TCP connections and runs one HTTP session coroutine for each, on an io_context shared by
 * several threads. listen() has to come before run(): the accept loop ends at once if the acceptor
 * isn't open. run() blocks its caller until SIGINT or SIGTERM; the signal handler closes the
 * acceptor, which ends the loop, then polls the shared connection count and stops the context. The
 * engine pool is stopped only after the I/O threads have been joined.
 */
#include "listener.h"

#include "http_session.h"

#include <functional>
#include <thread>
#include <vector>

namespace zelvora::server {

Listener::Listener(SharedState &shared)
    : _shared(shared), _acceptor(shared.ioc), _signals(shared.ioc, SIGINT, SIGTERM) {}

unsigned short Listener::listen(const std::string &address, unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(asio::socket_base::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen(asio::socket_base::max_listen_connections);
    // Asks the socket for its port, since port 0 lets the system pick a free one.
    return _acceptor.local_endpoint().port();
}

asio::awaitable<void> Listener::accept_loop() {
    for (;;) {
        // Each socket gets its own strand, so one connection's handlers don't run at the same time
        // on two threads.
        tcp::socket socket(asio::make_strand(_shared.ioc));
        beast::error_code ec;
        co_await _acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !_acceptor.is_open())
            co_return;
        if (ec)
            continue;
        // Small writes (a head, then one event at a time) must not wait for Nagle.
        socket.set_option(tcp::no_delay(true), ec);
        // Taken before the socket is moved, because the order in which the call's arguments are
        // evaluated isn't fixed.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, HttpSession::run(_shared, std::move(socket)), asio::detached);
    }
}

void Listener::run(int threads) {
    SharedState &shared = _shared;
    asio::co_spawn(shared.ioc, accept_loop(), asio::detached);

    // On a signal: stop accepting, give open connections up to 2 s to finish, then stop.
    asio::steady_timer grace(shared.ioc);
    const auto deadline = std::make_shared<std::chrono::steady_clock::time_point>();
    // Checks again every 20 ms by rearming the timer. It captures locals of run() by reference, so
    // they must outlive the I/O threads.
    std::function<void()> wait_for_connections = [&] {
        if (shared.connections == 0 || std::chrono::steady_clock::now() >= *deadline) {
            shared.ioc.stop();
            return;
        }
        grace.expires_after(20ms);
        grace.async_wait([&](const beast::error_code &) { wait_for_connections(); });
    };
    _signals.async_wait([&](const beast::error_code &ec, int) {
        if (ec)
            return;
        log_line("INFO", "shutting down");
        beast::error_code ignored;
        _acceptor.close(ignored);
        *deadline = std::chrono::steady_clock::now() + 2s;
        wait_for_connections();
    });

    std::vector<std::jthread> io_threads;
    // Starts at 1 because the calling thread runs the context too: threads = 4 creates three here.
    for (int i = 1; i < threads; ++i)
        io_threads.emplace_back([&] { shared.ioc.run(); });
    shared.ioc.run();
    io_threads.clear(); // joins
    shared.pool_open = false;
    shared.engine_pool.stop(); // work not yet started is dropped (and so released)
    shared.engine_pool.join();
}

} // namespace zelvora::server
