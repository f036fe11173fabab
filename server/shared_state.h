#pragma once
// What every connection of the service shares: the decisions (Api), the I/O context and the
// TLS contexts, the pool that runs the engines' blocking calls, and the count of open
// connections that shutdown waits for.

#include "net.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace zelvora::server {

class SharedState {
public:
    SharedState(Api &api, const std::string &cert_file, const std::string &key_file);

    Api &api;
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    asio::thread_pool engine_pool{4}; // blocking engine calls run here, off the I/O threads
    std::atomic<bool> pool_open{true}; // false once the service has stopped running
    std::atomic<int> connections{0};

    // Runs f on the engine pool and resumes the awaiting coroutine on its own executor,
    // rethrowing what f threw.
    template <typename F> asio::awaitable<std::invoke_result_t<F &>> offload(F &&f);

    // Hands a value that may join a thread when it goes (an engine's stream or session) to
    // the pool to be destroyed there, off the I/O threads.
    template <typename T> void retire(std::shared_ptr<T> &value) {
        if (value && pool_open)
            asio::post(engine_pool, [v = std::move(value)] {});
    }

    // The TLS client context for providers: the system's trust plus `ca_file`. Throws when
    // the file can't be read.
    ssl::context &client_context(const std::string &ca_file);

private:
    std::mutex _client_tls_mutex;
    std::map<std::string, std::unique_ptr<ssl::context>> _client_tls; // by extra CA file
};

template <typename F>
asio::awaitable<std::invoke_result_t<F &>> SharedState::offload(F &&f) {
    using R = std::invoke_result_t<F &>;
    auto executor = co_await asio::this_coro::executor;
    std::optional<R> result;
    std::exception_ptr error;
    // Waits "forever" until the engine's work is done; the strand orders the cancel after
    // the wait has begun.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    asio::post(engine_pool, [&] {
        try {
            result.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(executor, [&] { done.cancel(); });
    });
    beast::error_code ec;
    co_await done.async_wait(asio::redirect_error(use_awaitable, ec));
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

} // namespace zelvora::server
