#include "speech_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>

namespace zelvora::server {

namespace {

// What the engine's thread hands to the connection's strand.
struct Pipe {
    std::mutex mutex;
    std::deque<std::string> pieces;
    bool ended = false;
    std::optional<Refusal> refusal;
    bool failed = false;    // another failure
    bool abandoned = false; // the connection is done with it: the synthesis may stop
};

// Thrown from the sink to stop a synthesis no one will hear (the engines stop at it).
struct Abandoned {};

// The client has closed its side of the connection (its FIN has come), without reading it:
// a request the client pipelined after this one stays unread for the next parse.
bool client_left(Stream &stream) {
    tcp_info info{};
    socklen_t size = sizeof info;
    const int fd = beast::get_lowest_layer(stream).socket().native_handle();
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
}

// How often a speech waiting for its engine looks whether its client is still there.
constexpr auto kClientCheck = 100ms;

} // namespace

asio::awaitable<std::pair<int, bool>> SpeechSession::run(SharedState &shared, Stream &stream,
                                                         const Request &r, unsigned version,
                                                         bool keep_alive) {
    Api &api = shared.api;
    std::string device;
    SpeechRequest request;
    std::optional<Response> refused = api.admit(r, false, &device);
    if (!refused)
        refused = api.parse_speech(r, device, &request);
    if (!refused)
        refused = api.speech().enter(device);
    if (refused) {
        co_await write_response(stream, *refused, version, keep_alive);
        co_return std::pair{refused->status, keep_alive};
    }
    // Counted until the synthesis itself ends: a client that leaves doesn't free its place
    // while the engine still works for it.
    const std::shared_ptr<void> counted(
        nullptr, [count = &api.speech(), device](void *) { count->leave(device); });

    const auto executor = co_await asio::this_coro::executor;
    const auto woken = std::make_shared<asio::steady_timer>(executor);
    const auto pipe = std::make_shared<Pipe>();
    // However this coroutine ends (the client gone, an error, the shutdown), the engine stops
    // at its next piece; one that hasn't started yet doesn't start.
    const std::shared_ptr<void> done_with_it(nullptr, [pipe](void *) {
        std::lock_guard lock(pipe->mutex);
        pipe->abandoned = true;
    });
    const std::function<void()> wake = [woken, executor] {
        asio::post(executor, [woken] { woken->cancel(); });
    };
    // At shutdown the speech ends as an answer stream does: before its head with 503, after
    // it broken off (no last chunk), so that the program never takes it for whole.
    const auto bye = std::make_shared<bool>(false);
    const SharedState::Goodbye goodbye(shared, [woken, bye, executor] {
        asio::post(executor, [woken, bye] {
            *bye = true;
            woken->cancel();
        });
    });
    TtsEngine *engine = api.engines().tts.get();
    shared.post(Work::Speech, [engine, request, pipe, wake, counted] {
        try {
            {
                std::lock_guard lock(pipe->mutex);
                if (pipe->abandoned)
                    throw Abandoned{};
            }
            engine->synthesize_stream(request.text, request.language, request.device_id,
                                      [&](std::string_view piece) {
                                          {
                                              std::lock_guard lock(pipe->mutex);
                                              if (pipe->abandoned)
                                                  throw Abandoned{};
                                              if (piece.empty())
                                                  return;
                                              pipe->pieces.emplace_back(piece);
                                          }
                                          wake();
                                      });
        } catch (const Abandoned &) {
        } catch (const Refusal &e) {
            std::lock_guard lock(pipe->mutex);
            pipe->refusal = e;
        } catch (const std::exception &e) {
            log_line("ERROR", std::string("speech engine failed: ") + e.what());
            std::lock_guard lock(pipe->mutex);
            pipe->failed = true;
        }
        {
            std::lock_guard lock(pipe->mutex);
            pipe->ended = true;
        }
        wake();
    });

    beast::error_code ec;
    auto send = [&](const std::string &bytes) -> asio::awaitable<bool> {
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await asio::async_write(stream, asio::buffer(bytes),
                                   asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    };
    bool head_sent = false;
    for (;;) {
        std::deque<std::string> pieces;
        bool ended;
        std::optional<Refusal> refusal;
        bool failed;
        {
            std::lock_guard lock(pipe->mutex);
            pieces.swap(pipe->pieces);
            ended = pipe->ended;
            refusal = pipe->refusal;
            failed = pipe->failed;
        }
        if (*bye) {
            log_line("INFO", "speech ended: service shutting down");
            if (!head_sent) {
                const Response closing = error_response(503, "service shutting down");
                co_await write_response(stream, closing, version, false);
                co_return std::pair{503, false};
            }
            beast::get_lowest_layer(stream).close();
            co_return std::pair{200, false};
        }
        if (!head_sent && ended && pieces.empty() && (refusal || failed)) {
            const Response error = refusal ? error_response(refusal->status, refusal->what())
                                           : error_response(502, "speech engine failed");
            co_await write_response(stream, error, version, keep_alive);
            co_return std::pair{error.status, keep_alive};
        }
        if (!head_sent && (!pieces.empty() || ended)) {
            head_sent = true;
            const std::string head = std::string("HTTP/1.1 200 OK\r\nServer: zelvora-backend\r\n"
                                                 "Content-Type: application/octet-stream\r\n"
                                                 "Transfer-Encoding: chunked\r\n") +
                                     (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
            if (!co_await send(head))
                co_return std::pair{200, false};
        }
        for (const std::string &piece : pieces) {
            const std::string bytes = chunk(piece);
            if (!co_await send(bytes))
                co_return std::pair{200, false};
        }
        if (ended) {
            if (refusal || failed) { // after some speech: break off, no final chunk
                log_line("ERROR", std::string("speech broke off: ") +
                                      (refusal ? refusal->what() : "speech engine failed"));
                beast::get_lowest_layer(stream).close();
                co_return std::pair{200, false};
            }
            const std::string last_chunk = "0\r\n\r\n";
            if (!co_await send(last_chunk))
                co_return std::pair{200, false};
            co_return std::pair{200, keep_alive};
        }
        woken->expires_after(kClientCheck);
        {
            std::lock_guard lock(pipe->mutex); // a piece that came meanwhile: no wait
            if (!pipe->pieces.empty() || pipe->ended)
                continue;
        }
        co_await woken->async_wait(asio::redirect_error(use_awaitable, ec));
        // A client that left is noticed here, not only at the next write: its synthesis
        // stops (or never starts) and its place goes to the next request.
        if (client_left(stream)) {
            log_line("INFO", "speech stopped: its client has left");
            co_return std::pair{head_sent ? 200 : 499, false};
        }
    }
}

} // namespace zelvora::server
