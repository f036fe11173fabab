/*
 * Keeps the TLS contexts, budgets and shutdown steps that connections share. Separate mutexes
 * guard the client contexts, the handshake tallies and the goodbyes, while the descriptor budget
 * relies on atomics alone. Shutdown has two independent parts: shut_down runs the registered
 * callbacks, and stop_engines drains the three pools up to a deadline.
 */
#include "network/shared_state.h"
#include "network/tls_policy.h"

#include <thread>

namespace zelvora::server {

SharedState::SharedState(Api &a, const std::string &cert_file, const std::string &key_file)
    : api(a) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    apply_tls_policy(tls);
    tls.use_certificate_chain_file(cert_file);
    // Loaded after the certificate, since OpenSSL then checks that the two match; a mismatch
    // throws here.
    tls.use_private_key_file(key_file, ssl::context::pem);
}

ssl::context &SharedState::client_context(const std::string &ca_file) {
    std::lock_guard lock(_client_tls_mutex);
    // The map owns each context through a pointer, so returned references stay valid as entries
    // are added. If loading throws, the slot stays null and the next call tries again.
    auto &slot = _client_tls[ca_file];
    if (!slot) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        ctx->set_default_verify_paths();
        if (!ca_file.empty())
            ctx->load_verify_file(ca_file);
        ctx->set_verify_mode(ssl::verify_peer);
        slot = std::move(ctx);
    }
    return *slot;
}

bool SharedState::reserve_descriptors(int n) {
    int extra = extra_descriptors;
    do {
        // With max_connections 100, 60 connections and 70 extra, 120 + 70 + n must stay within
        // 200, so n may be at most 10. A failed exchange reloads `extra` and the sum is checked
        // again.
        if (2 * connections + extra + n > 2 * max_connections)
            return false;
    } while (!extra_descriptors.compare_exchange_weak(extra, extra + n));
    return true;
}

bool SharedState::handshake_started(const std::string &address) {
    std::lock_guard lock(_handshake_mutex);
    int &n = _handshakes[address];
    if (n >= api.config().limits.max_handshakes_per_address) {
        if (!_refusing_handshakes)
            log_line("WARNING", "too many connections in their TLS handshake from one address (" +
                                    std::to_string(n) + "): refusing its new ones");
        _refusing_handshakes = true;
        return false;
    }
    ++n;
    return true;
}

// Call only after handshake_started returned true, or another connection's count is lowered.
// Entries at zero are erased, so the map doesn't grow with every address seen.
void SharedState::handshake_ended(const std::string &address) {
    std::lock_guard lock(_handshake_mutex);
    const auto it = _handshakes.find(address);
    if (it == _handshakes.end())
        return;
    if (--it->second == 0)
        _handshakes.erase(it);
    _refusing_handshakes = false;
}

void SharedState::handshake_failed(const std::string &why) {
    std::lock_guard lock(_handshake_mutex);
    ++_failed_handshakes;
    const auto now = std::chrono::steady_clock::now();
    // Failures at 0, 10, 20 and 70 seconds give two lines: the first at once, then one at 70
    // counting 3.
    if (_failures_reported && now - *_failures_reported < 60s)
        return;
    if (!_failures_reported)
        log_line("INFO", "TLS handshake failed (" + why +
                             "); later failures are counted and logged once a minute");
    else
        log_line("INFO", std::to_string(_failed_handshakes) +
                             " TLS handshakes failed in the last minute (the last: " + why + ")");
    _failed_handshakes = 0;
    _failures_reported = now;
}

bool SharedState::stop_engines(std::chrono::steady_clock::time_point deadline) {
    // Set before the pools stop, so that retire posts nothing more to them.
    pool_open = false;
    // Work not yet started is dropped (and so released); running calls finish.
    _stt_pool.stop();
    _answer_pool.stop();
    _speech_pool.stop();
    while (_engine_calls > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (const int running = _engine_calls; running > 0) {
        log_line("WARNING", "abandoning " + std::to_string(running) +
                                " engine calls still running at the end of the grace period");
        return false;
    }
    _stt_pool.join();
    _answer_pool.join();
    _speech_pool.join();
    return true;
}

SharedState::Goodbye::Goodbye(SharedState &shared, std::function<void()> say)
    : _shared(shared) {
    std::unique_lock lock(shared._goodbye_mutex);
    _id = shared._next_goodbye++;
    if (shared._shutting_down) {
        // Unlocked first, because `say` may itself need this mutex.
        lock.unlock();
        say();
        return;
    }
    shared._goodbyes.emplace(_id, std::move(say));
}

// Doesn't wait for a callback that shut_down has already taken, so `say` must not depend on this
// object being alive.
SharedState::Goodbye::~Goodbye() {
    std::lock_guard lock(_shared._goodbye_mutex);
    _shared._goodbyes.erase(_id);
}

void SharedState::shut_down() {
    std::map<std::uint64_t, std::function<void()>> goodbyes;
    {
        std::lock_guard lock(_goodbye_mutex);
        if (_shutting_down)
            return;
        _shutting_down = true;
        // Swapped out so the callbacks run without the mutex, in order of registration.
        goodbyes.swap(_goodbyes);
    }
    for (auto &[id, say] : goodbyes)
        say();
}

} // namespace zelvora::server
