#include "network/socket_session.h"

#include "network/deepgram_relay.h"
#include "network/program_socket.h"
#include "rules/socket_messages.h"
#include "wire.h"

namespace zelvora::server {

asio::awaitable<void> SocketSession::refuse(Stream &stream, const Response &res, unsigned version) {
    log_line("WARNING", "socket /ws/deepgram refused: " + std::to_string(res.status) + " " +
                            nlohmann::json::parse(res.body).value("error", ""));
    co_await write_response(stream, res, version, false);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> SocketSession::close_at_once(Stream &stream, HttpRequest &req,
                                                   const Response &res, int code,
                                                   const std::string &reason) {
    log_line("WARNING", "socket /ws/deepgram refused: " + std::to_string(res.status) + " " +
                            nlohmann::json::parse(res.body).value("error", "") + " (closed with " +
                            std::to_string(code) + ")");
    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &out) { out.set(http::field::server, "zelvora-backend"); }));
    beast::get_lowest_layer(ws).expires_never();
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    const websocket::close_reason why(static_cast<websocket::close_code>(code), close_text(reason));
    co_await ws.async_close(why, asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> SocketSession::run(SharedState &shared, Stream &stream, HttpRequest &req) {
    Api &api = shared.api;
    const Request r = to_request(req);
    if (target_path(r.target) != wire::SOCKET_PATH) {
        const Response missing = error_response(404, "no such socket");
        co_await refuse(stream, missing, req.version());
        co_return;
    }
    std::string device;
    if (auto refused = api.admit(r, true, &device)) {
        co_await refuse(stream, *refused, req.version());
        co_return;
    }
    const auto query = query_parameters(r.target);
    const std::string language = query.count("language") ? query.at("language") : "";
    // Past the token and the identity, a refusal is a close with the reason.
    if (!wire::language_name(language.c_str())) {
        std::string why = "language must be one of";
        for (const wire::Language &l : wire::LANGUAGES)
            why += std::string(&l == wire::LANGUAGES ? " " : ", ") + l.code;
        const Response bad_language = error_response(400, why);
        co_await close_at_once(stream, req, bad_language, 1008, why);
        co_return;
    }
    if (!api.engines().stt) {
        const std::string why = "no speech-to-text engine is configured";
        const Response unavailable = error_response(503, why);
        co_await close_at_once(stream, req, unavailable, 1011, why);
        co_return;
    }
    std::uint64_t slot = 0;
    if (const LimitVerdict v = api.limits().acquire(device, &slot); !v.ok) {
        const Response busy = error_response(v.status, v.reason);
        co_await close_at_once(stream, req, busy, v.status < 500 ? 1008 : 1011, v.reason);
        co_return;
    }
    const SlotHold hold(api.limits(), slot);

    if (const std::optional<SttUpstream> upstream = api.engines().stt->upstream(language)) {
        co_await DeepgramRelay::run(shared, stream, req, *upstream, language);
        co_return;
    }

    // Past what the local engine hears in real time every socket would hear later with each
    // utterance, and handshakes would wait behind the busy engine: the next is told at once.
    LocalSpeechCount &local = api.local_speech();
    if (!local.acquire()) {
        const std::string why = "local speech recognition is busy (" +
                                std::to_string(local.most()) +
                                " sockets at once, all it hears in real time); try again shortly";
        const Response busy = error_response(503, why);
        co_await close_at_once(stream, req, busy, 1011, why);
        co_return;
    }
    struct Counted {
        LocalSpeechCount &count;
        ~Counted() { count.release(); }
    } counted{local};

    std::shared_ptr<SttSession> session;
    std::optional<Response> refused;
    std::string socket_reason;
    try {
        auto open = [&api, &language, &device] {
            return std::shared_ptr<SttSession>(api.engines().stt->open(language, device));
        };
        session = co_await shared.offload(Work::Stt, open);
    } catch (const Refusal &e) {
        refused = error_response(e.status, e.what());
        socket_reason = e.socket_reason.empty() ? e.what() : e.socket_reason;
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("speech-to-text engine failed: ") + e.what());
        refused = error_response(502, "speech-to-text engine failed");
        socket_reason = "speech-to-text engine failed";
    }
    if (refused && refused->status == 401) { // the engine turned the token down
        co_await refuse(stream, *refused, req.version());
        co_return;
    }
    if (refused) {
        // 1008 for a request that can't be served, 1011 for the service's own trouble. (1013
        // "try again later" would fit a busy engine, but Qt 6.4's socket rejects the code.)
        const int code = refused->status < 500 ? 1008 : 1011;
        co_await close_at_once(stream, req, *refused, code, socket_reason);
        co_return;
    }

    const std::shared_ptr<ProgramSocket> socket =
        co_await ProgramSocket::accept(shared, stream, req, language);
    if (!socket)
        co_return;
    // The watchdog may finish the session at the length limit: it holds the session for that
    // until end() has waited for it.
    socket->finish_at_length = [&shared, &s = *socket, session] {
        return finish_at_length(shared, s, *session);
    };
    const int close_code = co_await loop(shared, *socket, *session);
    co_await socket->end();
    socket->finish_at_length = nullptr;
    if (socket->ignored_texts > 1)
        log_line("WARNING", "socket /ws/deepgram: " + std::to_string(socket->ignored_texts) +
                                " unknown text messages ignored");
    log_line("INFO", "socket /ws/deepgram closed (" + std::to_string(close_code) + ")");
}

namespace {

const std::string &decoding_notice() {
    static const std::string notice = nlohmann::json{{"type", wire::DECODING_MESSAGE}}.dump();
    return notice;
}

// Carries out an engine's actions; a close code once the socket is closing, else 0. A stall
// (scripted) leaves the rest undone, and every later frame unanswered.
asio::awaitable<int> carry_out(ProgramSocket &socket, const std::vector<SttAction> &actions,
                               bool &stalled) {
    for (const SttAction &a : actions) {
        if (stalled)
            co_return 0;
        switch (a.kind) {
        case SttAction::Send:
            if (socket.out.closing())
                co_return socket.limit_code ? socket.limit_code : 1000;
            co_await socket.out.write(a.text); // one result at a time, as the program reads
            if (socket.limit_code)
                co_return socket.limit_code;
            if (socket.out.failed())
                co_return 1006;
            break;
        case SttAction::Delay: {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(a.value));
            beast::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            break;
        }
        case SttAction::Close:
            socket.close(a.value, a.text);
            co_return a.value;
        case SttAction::Stall:
            stalled = true;
            co_return 0;
        }
    }
    co_return 0;
}

} // namespace

asio::awaitable<std::vector<SttAction>>
SocketSession::call_engine(SharedState &shared, SttSession &session,
                           const std::function<std::vector<SttAction>()> &f) {
    try {
        if (session.quick())
            co_return f();
        co_return co_await shared.offload(Work::Stt, f);
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("speech-to-text engine failed: ") + e.what());
    }
    co_return std::vector<SttAction>{{SttAction::Close, "speech-to-text engine failed", 1011}};
}

asio::awaitable<int> SocketSession::finish_at_length(SharedState &shared, ProgramSocket &socket,
                                                     SttSession &session) {
    socket.finishing = true;
    const std::function<std::vector<SttAction>()> finish = [&session] { return session.finish(); };
    const std::vector<SttAction> actions = co_await call_engine(shared, session, finish);
    bool stalled = false;
    if (const int code = co_await carry_out(socket, actions, stalled))
        co_return code; // the engine closed (or the socket went) meanwhile
    socket.limit_code = 1008;
    socket.limit_reason = ProgramSocket::kLengthLimitReason;
    socket.close(socket.limit_code, socket.limit_reason);
    co_return socket.limit_code;
}

asio::awaitable<int> SocketSession::loop(SharedState &shared, ProgramSocket &socket,
                                         SttSession &session) {
    auto &ws = socket.ws;
    bool stalled = false;
    const std::string no_reason;
    auto run = [&](const std::vector<SttAction> &actions) {
        return carry_out(socket, actions, stalled);
    };

    const bool quick = session.quick();
    // The engine's calls, each named before it is awaited (see call_engine).
    using Call = std::function<std::vector<SttAction>()>;
    // The length limit came while the engine was busy: its session is finished now.
    auto past_length = [&] { return socket.length_reached && !socket.finishing; };
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        socket.reading = true;
        const int read_code = co_await socket.read_frame(buffer);
        socket.reading = false;
        if (read_code)
            co_return read_code;
        if (past_length())
            co_return co_await finish_at_length(shared, socket, session);
        if (stalled || socket.finishing)
            continue; // frames after the limit are not heard: the close is on its way
        std::vector<SttAction> actions;
        if (ws.got_binary()) {
            // A quick engine reads the frame where it lies; the pool gets a copy.
            std::string pcm = quick ? std::string() : beast::buffers_to_string(buffer.data());
            const std::string_view audio =
                quick ? std::string_view(static_cast<const char *>(buffer.data().data()),
                                         buffer.size())
                      : std::string_view(pcm);
            const Call feed = [&session, audio] { return session.feed(audio); };
            actions = co_await call_engine(shared, session, feed);
            if (const int code = co_await run(actions))
                co_return code;
            if (past_length())
                co_return co_await finish_at_length(shared, socket, session);
            continue;
        }
        const std::string frame = beast::buffers_to_string(buffer.data());
        const Call text = [&session, &frame] { return session.text(frame); };
        actions = co_await call_engine(shared, session, text);
        if (const int code = co_await run(actions))
            co_return code;
        const ProgramRequest request = program_request(frame);
        if (request == ProgramRequest::CloseStream) {
            // An engine that decodes may take a while over the rest: the client hears that it
            // is at work, so that its flush waits for the results instead of giving up.
            if (!quick) {
                const std::vector<SttAction> notice{{SttAction::Send, decoding_notice()}};
                if (const int code = co_await run(notice))
                    co_return code;
            }
            const Call finish = [&session] { return session.finish(); };
            actions = co_await call_engine(shared, session, finish);
            if (const int code = co_await run(actions))
                co_return code;
            if (!stalled) {
                socket.close(1000, no_reason);
                co_return 1000;
            }
        } else if (request == ProgramRequest::Finalize) {
            const Call finalize = [&session] { return session.finalize(); };
            actions = co_await call_engine(shared, session, finalize);
            if (const int code = co_await run(actions))
                co_return code;
        } else if (request != ProgramRequest::KeepAlive && ++socket.ignored_texts == 1) {
            // One line per socket, however many come: the rest are counted at its close.
            log_line("WARNING", "socket /ws/deepgram: unknown text message ignored");
        }
        if (past_length())
            co_return co_await finish_at_length(shared, socket, session);
    }
}

} // namespace zelvora::server
