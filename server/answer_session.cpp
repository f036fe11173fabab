#include "answer_session.h"
#include "chunked_reply.h"
#include "prompts.h"

#include <filesystem>
#include <functional>

namespace zelvora::server {

namespace {

// What an answer stream cut by the shutdown ends with (the error event of Anthropic's stream
// format); the stream then breaks off, so that the program reports the answer as failed.
const std::string kShutdownEvent =
    R"({"type":"error","error":{"type":"overloaded_error","message":"service shutting down"}})";

// One Server-Sent Event around an event's JSON.
std::string sse_event(const std::string &data) {
    return "data: " + data + "\n\n";
}

// The status logged for an answer whose client left before its end: nothing went wrong here,
// and nothing was delivered whole.
constexpr int kClientClosed = 499;

// Waits until the engine call is done, the client has left or the service says goodbye.
template <typename Call> asio::awaitable<void> wait_for(const Call &call, StreamWaits &waits) {
    while (!call.done && !waits.over())
        co_await waits.wait();
}

// The checks before an answer starts: the caller, an engine, the request itself.
std::optional<Response> check(Api &api, const Request &r, std::string *device,
                              AnswerRequest *request) {
    if (auto refused = api.admit(r, false, device))
        return refused;
    if (!api.engines().answers) {
        // The local model this service would answer with, and where it goes.
        const std::filesystem::path model(api.config().llama_model_file);
        return error_response(503, model.empty()
                                       ? "no answer engine is configured"
                                       : "Keine Antworten: " + model.filename().string() +
                                             " fehlt in " + model.parent_path().string() +
                                             "; oder einen Anthropic- oder OpenAI-Schlüssel in "
                                             "Einstellungen eintragen");
    }
    if (auto bad = api.parse_answer(r, *device, request))
        return bad;
    if (!request->history.empty() || !request->background.empty() || !request->screen.empty())
        log_line("INFO", context_sizes(*request)); // sizes only, never the words
    return std::nullopt;
}

// Starts the engine's stream on its pool; a refusal instead when it can't be had.
asio::awaitable<std::optional<Response>> start(SharedState &shared, const AnswerRequest &request,
                                               StreamWaits &waits,
                                               std::shared_ptr<AnswerStream> &answer) {
    AnswerEngine *engine = shared.api.engines().answers.get();
    auto start = [engine, request] {
        return std::shared_ptr<AnswerStream>(engine->start(request));
    };
    const auto started = shared.call(Work::Answers, std::move(start), waits.waker());
    co_await wait_for(*started, waits);
    if (waits.bye())
        co_return error_response(503, "service shutting down");
    if (waits.gone()) // what the call started goes with the stream, on the pool
        co_return error_response(kClientClosed, "client closed");
    std::optional<Response> refused;
    try {
        if (started->error)
            std::rethrow_exception(started->error);
        answer = std::move(*started->result);
    } catch (const Refusal &e) {
        refused = error_response(e.status, e.what());
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("answer engine failed: ") + e.what());
        refused = error_response(502, "answer engine failed");
    }
    co_return refused;
}

// The stream's next step: none when it has ended; a refusal before the reply has started
// becomes its status, any other failure breaks the stream off.
struct Next {
    std::optional<AnswerStep> step;
    std::optional<Response> refused;
    bool bye = false;
    bool gone = false; // the client left while the step was awaited
};

asio::awaitable<Next> next_step(SharedState &shared, const std::shared_ptr<AnswerStream> &answer,
                                StreamWaits &waits, bool started) {
    Next out;
    try {
        // A stream with a thread of its own says whether a step is at hand (and wakes the
        // wait when one comes); the others' next step is taken on the engines' pool.
        std::optional<bool> at_hand = answer->ready(waits.waker());
        while (at_hand && !*at_hand) {
            co_await waits.wait();
            if (waits.over()) {
                out.bye = waits.bye();
                out.gone = !out.bye;
                co_return out;
            }
            at_hand = answer->ready(waits.waker());
        }
        if (at_hand) {
            out.step = answer->next(); // at hand: returns at once
            co_return out;
        }
        auto next = [answer] { return answer->next(); };
        const auto pending = shared.call(Work::Answers, std::move(next), waits.waker());
        co_await wait_for(*pending, waits);
        if (waits.over()) {
            out.bye = waits.bye();
            out.gone = !out.bye;
            co_return out;
        }
        if (pending->error)
            std::rethrow_exception(pending->error);
        out.step = std::move(*pending->result);
    } catch (const Refusal &e) {
        if (!started) {
            out.refused = error_response(e.status, e.what());
        } else {
            log_line("ERROR", std::string("answer stream failed: ") + e.what());
            out.step = AnswerStep{AnswerStep::Break, {}, 0};
        }
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("answer stream failed: ") + e.what());
        out.step = AnswerStep{AnswerStep::Break, {}, 0};
    }
    co_return out;
}

// One step: its bytes out, its delay waited, or the break. False: the reply has ended.
asio::awaitable<bool> play(const AnswerStep &step, ChunkedReply &reply, StreamWaits &waits) {
    switch (step.kind) {
    case AnswerStep::Event:
    case AnswerStep::Raw: {
        const std::string piece = step.kind == AnswerStep::Event ? sse_event(step.data) : step.data;
        co_return co_await reply.send(piece);
    }
    case AnswerStep::Delay: {
        // A wake meant for an engine call that was seen done before its wake arrived may cut
        // the wait short: wait again until the time is up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        while (!waits.over() && std::chrono::steady_clock::now() < until)
            co_await waits.wait(until);
        co_return !waits.gone();
    }
    case AnswerStep::Break: // the stream breaks off: no final chunk, no TLS close
        reply.break_off();
        co_return false;
    }
    co_return true;
}

// At shutdown: 503 before the reply has started; after, the error event and the break.
asio::awaitable<int> say_goodbye(ChunkedReply &reply, unsigned version) {
    log_line("INFO", "answer stream ended: service shutting down");
    if (!reply.started()) {
        const Response closing = error_response(503, "service shutting down");
        co_await reply.refuse(closing, version, false);
        co_return 503;
    }
    const std::string event = sse_event(kShutdownEvent);
    co_await reply.send(event);
    reply.break_off(); // no final chunk: the answer is cut
    co_return 200;
}

// The client left before the answer's end: said once, and its status for the request's line.
int client_closed() {
    log_line("INFO", "answer stream ended: its client has left");
    return kClientClosed;
}

// The engine's steps into the reply until the stream ends, breaks off, the client leaves or
// the service goes. The head goes out with the first step (or the end), so that a provider's
// refusal can still become the status.
asio::awaitable<int> stream_steps(SharedState &shared, ChunkedReply &reply, StreamWaits &waits,
                                  const std::shared_ptr<AnswerStream> &answer, unsigned version) {
    for (;;) {
        const Next next = co_await next_step(shared, answer, waits, reply.started());
        if (next.bye)
            co_return co_await say_goodbye(reply, version);
        if (next.gone)
            co_return client_closed();
        if (next.refused) {
            co_await reply.refuse(*next.refused, version, false);
            co_return next.refused->status;
        }
        if (!reply.started()) {
            if (!co_await reply.begin())
                co_return client_closed();
            log_line("INFO", "answer stream started");
        }
        if (!next.step)
            break;
        if (!co_await play(*next.step, reply, waits))
            co_return next.step->kind == AnswerStep::Break ? 200 : client_closed();
        if (waits.bye())
            co_return co_await say_goodbye(reply, version);
    }
    if (!co_await reply.finish())
        co_return client_closed();
    co_return 200;
}

} // namespace

asio::awaitable<int> AnswerSession::run(SharedState &shared, Stream &stream, const Request &r,
                                        unsigned version) {
    Api &api = shared.api;
    ChunkedReply reply(stream, "text/event-stream", "Cache-Control: no-cache\r\n", false);
    std::string device;
    AnswerRequest request;
    if (auto refused = check(api, r, &device, &request)) {
        co_await reply.refuse(*refused, version, false);
        co_return refused->status;
    }
    std::uint64_t slot = 0;
    if (const LimitVerdict v = api.limits().acquire(device, &slot); !v.ok) {
        const Response busy = error_response(v.status, v.reason);
        co_await reply.refuse(busy, version, false);
        co_return v.status;
    }
    const SlotHold hold(api.limits(), slot);
    // A relayed answer holds more descriptors than its connection was counted with.
    const int descriptors = api.engines().answers->descriptors_per_answer();
    if (!shared.reserve_descriptors(descriptors)) {
        log_line("WARNING", "answer refused: no descriptors left for its transfer");
        const Response full =
            error_response(503, "the service is at its connection limit; try again shortly");
        co_await reply.refuse(full, version, false);
        co_return 503;
    }
    struct Reserved {
        std::atomic<int> &extra;
        int n;
        ~Reserved() { extra -= n; }
    } reserved{shared.extra_descriptors, descriptors};

    // Engine calls own what they use, so the stream can leave them behind at shutdown.
    const auto executor = co_await asio::this_coro::executor;
    // The client is watched while its answer waits: one that leaves ends the work at once.
    StreamWaits waits(shared, executor, &stream);
    std::shared_ptr<AnswerStream> answer;
    // A stream may join its provider's thread when it goes: that happens on the pool.
    struct Retire {
        SharedState &shared;
        std::shared_ptr<AnswerStream> &stream;
        ~Retire() { shared.retire(Work::Answers, stream); }
    } retire{shared, answer};
    if (const std::optional<Response> refused = co_await start(shared, request, waits, answer)) {
        if (refused->status == kClientClosed)
            co_return client_closed();
        co_await reply.refuse(*refused, version, false);
        co_return refused->status;
    }
    co_return co_await stream_steps(shared, reply, waits, answer, version);
}

} // namespace zelvora::server
