#pragma once
// What every connection of the service shares: the decisions (Api), the I/O context and the
// TLS contexts, the pool that runs the engines' blocking calls, and the count of open
// connections that shutdown waits for.

#include "network/net.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace zelvora::server {

// The kinds of engine work; each has threads of its own, so that no kind can take every
// thread (long speech must not hold up a speech-to-text handshake).
enum class Work { Stt, Answers, Speech };

// An engine call that the caller may stop waiting for: it owns what it uses.
template <typename R> struct EngineCall {
    std::optional<R> result;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

class SharedState {
public:
    SharedState(Api &api, const std::string &cert_file, const std::string &key_file);

    Api &api;
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    std::atomic<bool> pool_open{true}; // false once the service has stopped running
    std::atomic<int> connections{0};

    // Runs f on the pool of `kind` (f must not throw); counted while it runs.
    template <typename F> void post(Work kind, F f) {
        asio::post(pool(kind), [this, f = std::move(f)]() mutable {
            ++_engine_calls;
            struct Done {
                std::atomic<int> &n;
                ~Done() { --n; }
            } done{_engine_calls};
            f();
        });
    }

    // Runs f on the pool of `kind` and resumes the awaiting coroutine on its own executor,
    // rethrowing what f threw.
    template <typename F> asio::awaitable<std::invoke_result_t<F &>> offload(Work kind, F &&f);

    // Starts f on the pool of `kind`; `wake` is called from the pool's thread once the call
    // is done. f must own (or share) all it uses: the caller may leave before it ends.
    template <typename F>
    std::shared_ptr<EngineCall<std::invoke_result_t<F &>>> call(Work kind, F f,
                                                                std::function<void()> wake) {
        auto c = std::make_shared<EngineCall<std::invoke_result_t<F &>>>();
        post(kind, [c, f = std::move(f), wake = std::move(wake)]() mutable {
            try {
                c->result.emplace(f());
            } catch (...) {
                c->error = std::current_exception();
            }
            c->done = true;
            wake();
        });
        return c;
    }

    // Hands a value that may join a thread when it goes (an engine's stream or session) to
    // a pool to be destroyed there, off the I/O threads.
    template <typename T> void retire(Work kind, std::shared_ptr<T> &value) {
        if (value && pool_open)
            asio::post(pool(kind), [v = std::move(value)] {});
    }

    // At shutdown: stops the pools and waits for the engine calls still running, at most
    // until `deadline`. False when some still run: joining them would wait for as long as
    // the engines take.
    bool stop_engines(std::chrono::steady_clock::time_point deadline);

    // Goodbyes: each session registers what it does when the service shuts down (post to
    // its own strand; it runs on the signal's thread). Registered after the shutdown began,
    // it runs at once.
    class Goodbye {
    public:
        Goodbye(SharedState &shared, std::function<void()> say);
        ~Goodbye();
        Goodbye(const Goodbye &) = delete;
        Goodbye &operator=(const Goodbye &) = delete;

    private:
        SharedState &_shared;
        std::uint64_t _id;
    };
    // Says every goodbye, once.
    void shut_down();

    // Open connections allowed (the configured cap, lowered to fit the descriptor limit).
    int max_connections = 0;
    // Descriptors: every connection counts two (its socket and a provider's); what a
    // connection holds beyond that (a relayed answer's transfer) is reserved on top. Together
    // they stay within two per allowed connection, so the process never runs out below the cap.
    std::atomic<int> extra_descriptors{0};
    bool room_for_connection() const {
        return connections < max_connections &&
               2 * (connections + 1) + extra_descriptors <= 2 * max_connections;
    }
    // Reserves `n` more descriptors for a connection already counted; false when they would
    // pass the budget.
    bool reserve_descriptors(int n);

    // Connections in their TLS handshake, by address: false (and nothing counted) when
    // `address` has max_handshakes_per_address of them already.
    bool handshake_started(const std::string &address);
    void handshake_ended(const std::string &address);
    // A failed TLS handshake: the first is logged, later ones counted and logged once a minute.
    void handshake_failed(const std::string &why);

    // The TLS client context for providers: the system's trust plus `ca_file`. Throws when
    // the file can't be read.
    ssl::context &client_context(const std::string &ca_file);

private:
    asio::thread_pool &pool(Work kind) {
        return kind == Work::Stt ? _stt_pool : kind == Work::Answers ? _answer_pool : _speech_pool;
    }

    asio::thread_pool _stt_pool{4};    // handshakes, audio, flushes
    asio::thread_pool _answer_pool{2}; // answer starts and steps
    asio::thread_pool _speech_pool{2}; // synthesis
    std::atomic<int> _engine_calls{0}; // running now

    std::mutex _goodbye_mutex;
    std::map<std::uint64_t, std::function<void()>> _goodbyes;
    std::uint64_t _next_goodbye = 0;
    bool _shutting_down = false;

    std::mutex _handshake_mutex;
    std::map<std::string, int> _handshakes; // in progress, by address
    bool _refusing_handshakes = false;      // said once until an address has room again
    int _failed_handshakes = 0;             // since the last report
    std::optional<std::chrono::steady_clock::time_point> _failures_reported;

    std::mutex _client_tls_mutex;
    std::map<std::string, std::unique_ptr<ssl::context>> _client_tls; // by extra CA file
};

template <typename F>
asio::awaitable<std::invoke_result_t<F &>> SharedState::offload(Work kind, F &&f) {
    using R = std::invoke_result_t<F &>;
    auto executor = co_await asio::this_coro::executor;
    std::optional<R> result;
    std::exception_ptr error;
    // Waits "forever" until the engine's work is done; the strand orders the cancel after
    // the wait has begun.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    post(kind, [&] {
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
