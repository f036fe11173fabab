#include "network/listener.h"

#include "rules/engine_contract.h"

#include "network/http_session.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

namespace zelvora::server {

namespace {

// Descriptors kept back from the connection cap for files, engines and the like.
constexpr rlim_t kReservedDescriptors = 64;

// Raises the soft limit of open files to the hard limit; the soft limit in force.
rlim_t raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

bool out_of_descriptors(const beast::error_code &ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

} // namespace

Listener::Listener(SharedState &shared)
    : _shared(shared)
    , _acceptor(shared.ioc)
    , _signals(shared.ioc, SIGINT, SIGTERM) {
    // A connection may hold two descriptors (the program's and a provider's socket).
    const rlim_t files = raise_open_file_limit();
    const rlim_t fit = files > 2 * kReservedDescriptors ? (files - kReservedDescriptors) / 2 : 1;
    const int configured = shared.api.config().limits.max_connections;
    shared.max_connections =
        static_cast<int>(std::min<rlim_t>(fit, static_cast<rlim_t>(configured)));
    log_line("INFO", "connection limit " + std::to_string(shared.max_connections) +
                         " (open files " + std::to_string(files) + ")");
}

unsigned short Listener::listen(const std::string &address, unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(asio::socket_base::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen(asio::socket_base::max_listen_connections);
    return _acceptor.local_endpoint().port();
}

asio::awaitable<void> Listener::accept_loop() {
    bool refusing = false; // past the cap: said once until there is room again
    bool starved = false;  // out of descriptors: said once until an accept succeeds
    asio::steady_timer pause(_shared.ioc);
    for (;;) {
        tcp::socket socket(asio::make_strand(_shared.ioc));
        beast::error_code ec;
        co_await _acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !_acceptor.is_open())
            co_return;
        if (out_of_descriptors(ec)) {
            // Retrying at once would spin on the same error while the connections stay.
            if (!starved)
                log_line("WARNING", "accept failed (" + ec.message() + "): pausing accepts");
            starved = true;
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        if (ec)
            continue;
        starved = false;
        if (!_shared.room_for_connection()) {
            if (!refusing)
                log_line("WARNING", "connection limit reached (" +
                                        std::to_string(_shared.max_connections) +
                                        "): refusing new connections");
            refusing = true;
            socket.close(ec);
            continue;
        }
        if (refusing)
            log_line("INFO", "accepting connections again");
        refusing = false;
        // Small writes (a head, then one event at a time) must not wait for Nagle.
        socket.set_option(tcp::no_delay(true), ec);
        // The peak is written here and read by the trim, both on the acceptor's strand.
        _peak = std::max(_peak, ++_shared.connections);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, HttpSession::run(_shared, std::move(socket)), asio::detached);
    }
}

// A burst of connections leaves its buffers in the allocator's free lists, which glibc keeps
// from the system; once most of a burst has gone they are given back.
asio::awaitable<void>
Listener::trim_after_bursts(asio::strand<asio::io_context::executor_type> strand) {
    constexpr int kBurst = 100; // connections at a peak worth trimming after
    asio::steady_timer timer(std::move(strand));
    for (;;) {
        timer.expires_after(1s);
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || !_acceptor.is_open())
            co_return;
        const int now = _shared.connections;
        if (_peak >= kBurst && now < _peak / 4) {
            malloc_trim(0);
            _peak = now;
        }
    }
}

bool Listener::run(int threads) {
    SharedState &shared = _shared;
    // The accept loop and the signal's handler both use the acceptor, which is not safe on two
    // threads at once: they take turns on one strand (the handler closes it at shutdown while
    // the loop may be starting its next accept on another I/O thread).
    const auto acceptor_strand = asio::make_strand(shared.ioc);
    asio::co_spawn(acceptor_strand, accept_loop(), asio::detached);
    asio::co_spawn(acceptor_strand, trim_after_bursts(acceptor_strand), asio::detached);

    // On a signal: stop accepting, say goodbye to every socket and answer stream, give open
    // connections up to 2 s to finish, then stop, whatever the engines are doing.
    asio::steady_timer grace(shared.ioc);
    const auto deadline = std::make_shared<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::time_point::max());
    std::function<void()> wait_for_connections = [&] {
        if (shared.connections == 0 || std::chrono::steady_clock::now() >= *deadline) {
            shared.ioc.stop();
            return;
        }
        grace.expires_after(20ms);
        grace.async_wait([&](const beast::error_code &) { wait_for_connections(); });
    };
    _signals.async_wait(asio::bind_executor(acceptor_strand, [&](const beast::error_code &ec, int) {
        if (ec)
            return;
        log_line("INFO", "shutting down");
        stop_engine_work(); // a decode under way would hold the exit past its grace
        beast::error_code ignored;
        _acceptor.close(ignored);
        *deadline = std::chrono::steady_clock::now() + 2s;
        shared.shut_down();
        wait_for_connections();
    }));

    std::vector<std::jthread> io_threads;
    for (int i = 1; i < threads; ++i)
        io_threads.emplace_back([&] { shared.ioc.run(); });
    shared.ioc.run();
    io_threads.clear(); // joins
    return shared.stop_engines(*deadline);
}

} // namespace zelvora::server
