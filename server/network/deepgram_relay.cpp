#include "network/deepgram_relay.h"

#include "network/outbox.h"
#include "network/program_socket.h"
#include "rules/socket_messages.h"
#include "wire.h"

#include <boost/asio/ssl/host_name_verification.hpp>

namespace zelvora::server {

namespace {

using PlainUpstream = websocket::stream<beast::tcp_stream>;
using TlsUpstream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The provider's socket and what the relay's coroutines share about it.
template <class Up> struct Relay {
    Relay(std::shared_ptr<ProgramSocket> s, std::unique_ptr<Up> u, const SttUpstream &c)
        : program(std::move(s))
        , up(std::move(u))
        , config(c)
        , out(*up)
        , pump_done(up->get_executor(), asio::steady_timer::time_point::max()) {}
    std::shared_ptr<ProgramSocket> program;
    std::unique_ptr<Up> up;
    SttUpstream config;
    Outbox<Up> out; // to the provider: audio, requests, KeepAlive, the close
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
    bool up_closing = false;
    bool pumping = true;
    asio::steady_timer pump_done; // cancelled when the pump has ended
};

// Why the provider turned the handshake down, from Deepgram's error body or header.
std::string refusal_text(const websocket::response_type &res, const std::string &secret) {
    return provider_refusal(static_cast<int>(res.result_int()), res.body(),
                            std::string(res["dg-error"]), secret);
}

// Connects to the provider and opens its socket; empty when open, else why not.
template <class Up> asio::awaitable<std::string> open_upstream(Up &up, const SttUpstream &u) {
    const std::string unreachable = "speech-to-text provider unreachable: ";
    beast::error_code ec;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto &tcp_layer = beast::get_lowest_layer(up);
    tcp_layer.expires_after(kUpstreamConnectTimeout);
    const tcp::resolver::results_type endpoints =
        co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return unreachable + ec.message();
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return unreachable + ec.message();
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Up, TlsUpstream>) {
        auto &tls = up.next_layer();
        SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
        tls.set_verify_callback(ssl::host_name_verification(u.host));
        co_await tls.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return unreachable + "TLS: " + ec.message();
    }
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kUpstreamConnectTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    up.set_option(timeouts);
    up.set_option(
        websocket::stream_base::decorator([headers = u.headers](websocket::request_type &req) {
            req.set(http::field::user_agent, "zelvora-backend");
            for (const auto &[name, value] : headers)
                req.set(name, value);
        }));
    up.read_message_max(1 << 20);
    const bool default_port = u.port == (std::is_same_v<Up, TlsUpstream> ? "443" : "80");
    const std::string host = default_port ? u.host : u.host + ":" + u.port;
    websocket::response_type res;
    co_await up.async_handshake(res, host, u.target, asio::redirect_error(use_awaitable, ec));
    if (ec && res.result_int() != 0 && res.result_int() != 101)
        co_return refusal_text(res, u.secret);
    if (ec)
        co_return unreachable + without_secret(ec.message(), u.secret);
    co_return std::string();
}

// The program's frames to the provider; returns the program socket's close code.
template <class Up> asio::awaitable<int> relay_up(Relay<Up> &relay) {
    ProgramSocket &program = *relay.program;
    for (;;) {
        beast::flat_buffer buffer;
        if (const int code = co_await program.read_frame(buffer))
            co_return code;
        if (relay.up_closing)
            continue; // the provider has gone; the pump is closing the program's socket
        // Audio goes up as it came; of the text frames only the requests the provider knows,
        // rebuilt from their type.
        if (program.ws.got_binary()) {
            relay.out.send(std::move(buffer), true);
        } else {
            std::optional<std::string> request =
                provider_request(beast::buffers_to_string(buffer.data()));
            if (!request) {
                log_line("WARNING", "socket /ws/deepgram: unknown text message ignored");
                continue;
            }
            relay.out.send(std::move(*request));
        }
        relay.last_sent = std::chrono::steady_clock::now();
        // One frame at a time, so that a slow provider slows the program's socket down. A
        // failed write means the provider's socket is gone; its reader reports why.
        co_await relay.out.idle();
    }
}

// The provider's messages to the program: "Results" pass as they come, the rest (Metadata,
// SpeechStarted, UtteranceEnd) stays here. The provider's close ends the program's socket.
template <class Up> asio::awaitable<void> pump(std::shared_ptr<Relay<Up>> relay) {
    ProgramSocket &program = *relay->program;
    Up &up = *relay->up;
    beast::error_code ec;
    for (;;) {
        beast::flat_buffer buffer;
        co_await up.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
        if (!up.got_text())
            continue;
        if (!passes_to_program(beast::buffers_to_string(buffer.data())))
            continue;
        if (program.out.closing())
            continue;
        program.out.send(std::move(buffer), false);
        co_await program.out.idle();
    }
    if (!relay->up_closing) {
        relay->up_closing = true;
        const auto &why = up.reason();
        if (ec == websocket::error::closed && why.code == websocket::close_code::normal) {
            program.close(1000, std::string()); // after the flush
        } else {
            const int code = ec == websocket::error::closed ? static_cast<int>(why.code) : 1006;
            std::string reason =
                "speech-to-text provider closed the stream (" + std::to_string(code) + ")";
            if (ec == websocket::error::closed && !why.reason.empty())
                reason += ": " + without_secret(std::string(why.reason.data(), why.reason.size()),
                                                relay->config.secret);
            else if (ec != websocket::error::closed)
                reason = "speech-to-text provider connection lost: " + ec.message();
            log_line("WARNING", "socket /ws/deepgram: " + reason);
            program.close(sendable_code(code), reason);
        }
        co_await program.out.idle();
    }
    relay->pumping = false;
    relay->pump_done.cancel();
}

// KeepAlive to the provider whenever the program has sent nothing for the interval.
template <class Up> asio::awaitable<void> keepalive(std::shared_ptr<Relay<Up>> relay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::string message = nlohmann::json{{"type", wire::KEEP_ALIVE_MESSAGE}}.dump();
    for (;;) {
        timer.expires_at(relay->last_sent + relay->config.keepalive);
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (relay->up_closing || relay->program->done)
            co_return;
        if (std::chrono::steady_clock::now() < relay->last_sent + relay->config.keepalive)
            continue;
        relay->out.send(message);
        relay->last_sent = std::chrono::steady_clock::now();
    }
}

template <class Up>
asio::awaitable<void> relay_session(SharedState &shared, Stream &stream, HttpRequest &req,
                                    const SttUpstream &upstream, const std::string &language) {
    const auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<Up> up;
    std::string failure;
    try {
        if constexpr (std::is_same_v<Up, TlsUpstream>)
            up = std::make_unique<Up>(executor, shared.client_context(upstream.ca_file));
        else
            up = std::make_unique<Up>(executor);
    } catch (const std::exception &e) {
        failure = std::string("speech-to-text provider unusable: ") + e.what();
    }
    if (failure.empty())
        failure = co_await open_upstream(*up, upstream);

    const std::shared_ptr<ProgramSocket> program =
        co_await ProgramSocket::accept(shared, stream, req, language);
    if (!program) {
        if (up)
            beast::get_lowest_layer(*up).close();
        co_return;
    }
    if (!failure.empty()) {
        log_line("WARNING", "socket /ws/deepgram: " + failure);
        program->close(1011, failure);
        co_await program->end();
        log_line("INFO", "socket /ws/deepgram closed (1011)");
        co_return;
    }

    auto relay = std::make_shared<Relay<Up>>(program, std::move(up), upstream);
    relay->out.owner = relay;
    asio::co_spawn(executor, pump(relay), asio::detached);
    asio::co_spawn(executor, keepalive(relay), asio::detached);
    const int close_code = co_await relay_up(*relay);
    program->done = true;

    // The program's side has ended: close the provider's socket and wait for the pump, at
    // most a few seconds before the connection is cut.
    relay->up_closing = true;
    if (relay->up->is_open())
        relay->out.close(1000, std::string()); // after a KeepAlive in flight
    if (relay->pumping) {
        relay->pump_done.expires_after(kUpstreamCloseGrace);
        beast::error_code ec;
        co_await relay->pump_done.async_wait(asio::redirect_error(use_awaitable, ec));
        if (relay->pumping) {
            beast::get_lowest_layer(*relay->up).close();
            relay->pump_done.expires_at(asio::steady_timer::time_point::max());
            co_await relay->pump_done.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }
    co_await program->end();
    log_line("INFO", "socket /ws/deepgram closed (" + std::to_string(close_code) + ")");
}

} // namespace

asio::awaitable<void> DeepgramRelay::run(SharedState &shared, Stream &stream, HttpRequest &req,
                                         const SttUpstream &upstream, const std::string &language) {
    if (upstream.tls)
        co_await relay_session<TlsUpstream>(shared, stream, req, upstream, language);
    else
        co_await relay_session<PlainUpstream>(shared, stream, req, upstream, language);
}

} // namespace zelvora::server
