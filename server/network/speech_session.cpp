#include "network/speech_session.h"
#include "network/chunked_reply.h"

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

// How often a speech waiting for its engine looks whether its client is still there.
constexpr auto kClientCheck = 100ms;

using Outcome = std::pair<int, bool>; // the status sent; whether the connection may go on

// The synthesis on the speech pool: its pieces into the pipe as they come, then its end.
void synthesize(SharedState &shared, const SpeechRequest &request,
                const std::shared_ptr<Pipe> &pipe, const std::function<void()> &wake,
                const std::shared_ptr<void> &counted) {
    TtsEngine *engine = shared.api.engines().tts.get();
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
}

// What the pipe held at one look.
struct Taken {
    std::deque<std::string> pieces;
    bool ended = false;
    std::optional<Refusal> refusal;
    bool failed = false;
};

Taken take(Pipe &pipe) {
    Taken t;
    std::lock_guard lock(pipe.mutex);
    t.pieces.swap(pipe.pieces);
    t.ended = pipe.ended;
    t.refusal = pipe.refusal;
    t.failed = pipe.failed;
    return t;
}

// The pipe's pieces into the reply until the synthesis ends, the client leaves or the
// service goes. At shutdown the speech ends as an answer stream does: before its head with
// 503, after it broken off (no last chunk), so that the program never takes it for whole.
asio::awaitable<Outcome> stream_pieces(Stream &stream, ChunkedReply &reply, StreamWaits &waits,
                                       Pipe &pipe, unsigned version, bool keep_alive) {
    for (;;) {
        const Taken t = take(pipe);
        if (waits.bye()) {
            log_line("INFO", "speech ended: service shutting down");
            if (!reply.started()) {
                const Response closing = error_response(503, "service shutting down");
                co_await reply.refuse(closing, version, false);
                co_return Outcome{503, false};
            }
            reply.break_off();
            co_return Outcome{200, false};
        }
        if (!reply.started() && t.ended && t.pieces.empty() && (t.refusal || t.failed)) {
            const Response error = t.refusal ? refusal_response(*t.refusal)
                                             : error_response(502, "speech engine failed");
            co_await reply.refuse(error, version, keep_alive);
            co_return Outcome{error.status, keep_alive};
        }
        if (!t.pieces.empty() || t.ended)
            if (!co_await reply.begin())
                co_return Outcome{200, false};
        for (const std::string &piece : t.pieces)
            if (!co_await reply.send(piece))
                co_return Outcome{200, false};
        if (t.ended) {
            if (t.refusal || t.failed) { // after some speech: break off, no final chunk
                log_line("ERROR", std::string("speech broke off: ") +
                                      (t.refusal ? t.refusal->what() : "speech engine failed"));
                reply.break_off();
                co_return Outcome{200, false};
            }
            if (!co_await reply.finish())
                co_return Outcome{200, false};
            co_return Outcome{200, keep_alive};
        }
        {
            std::lock_guard lock(pipe.mutex); // a piece that came meanwhile: no wait
            if (!pipe.pieces.empty() || pipe.ended)
                continue;
        }
        co_await waits.wait(std::chrono::steady_clock::now() + kClientCheck);
        // A client that left is noticed here, not only at the next write: its synthesis
        // stops (or never starts) and its place goes to the next request.
        if (client_left(stream)) {
            log_line("INFO", "speech stopped: its client has left");
            co_return Outcome{reply.started() ? 200 : 499, false};
        }
    }
}

} // namespace

asio::awaitable<std::pair<int, bool>> SpeechSession::run(SharedState &shared, Stream &stream,
                                                         const Request &r, unsigned version,
                                                         bool keep_alive) {
    Api &api = shared.api;
    ChunkedReply reply(stream, "application/octet-stream", "", keep_alive);
    std::string device;
    SpeechRequest request;
    std::optional<Response> refused = api.admit(r, false, &device);
    if (!refused)
        refused = api.parse_speech(r, device, &request);
    if (!refused)
        refused = api.speech().enter(device);
    if (refused) {
        co_await reply.refuse(*refused, version, keep_alive);
        co_return std::pair{refused->status, keep_alive};
    }
    // Counted until the synthesis itself ends: a client that leaves doesn't free its place
    // while the engine still works for it.
    const std::shared_ptr<void> counted(
        nullptr, [count = &api.speech(), device](void *) { count->leave(device); });

    const auto pipe = std::make_shared<Pipe>();
    // However this coroutine ends (the client gone, an error, the shutdown), the engine stops
    // at its next piece; one that hasn't started yet doesn't start.
    const std::shared_ptr<void> done_with_it(nullptr, [pipe](void *) {
        std::lock_guard lock(pipe->mutex);
        pipe->abandoned = true;
    });
    const auto executor = co_await asio::this_coro::executor;
    StreamWaits waits(shared, executor);
    synthesize(shared, request, pipe, waits.waker(), counted);
    co_return co_await stream_pieces(stream, reply, waits, *pipe, version, keep_alive);
}

} // namespace zelvora::server
