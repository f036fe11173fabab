#include "network/answer_session.h"
#include "network/chunked_reply.h"
#include "rules/prompts.h"
#include "rules/socket_messages.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace zelvora::server {

namespace {

// What an answer stream cut by the shutdown ends with (the error event of Anthropic's stream
// format); the stream then breaks off, so that the program reports the answer as failed.
const std::string kShutdownEvent =
    R"({"type":"error","error":{"type":"overloaded_error","message":"service shutting down"}})";

// What goes out with the head: a reconnection delay of a day, so that an EventSource client
// that is not told to stop doesn't ask the same question again a few seconds after each
// answer (no event of its own: a client that reads only data lines sees nothing).
const std::string kStreamPreamble = "retry: 86400000\n\n";

// One Server-Sent Event around an event's JSON, named by its type (as Anthropic names its
// events), so that an EventSource client can listen for message_stop and close.
std::string sse_event(const std::string &data) {
    const std::string type = message_type(data);
    return (type.empty() ? std::string() : "event: " + type + "\n") + "data: " + data + "\n\n";
}

// The status logged for an answer whose client left before its end: nothing went wrong here,
// and nothing was delivered whole.
constexpr int kClientClosed = 499;

// The error event (Anthropic's format) that ends an answer failed after its head, with the
// failure's kind by its status.
std::string error_event(const Refusal &failure) {
    const int s = failure.status;
    const char *kind = s == 429   ? "rate_limit_error"
                       : s == 503 ? "overloaded_error"
                       : s == 504 ? "timeout_error"
                       : s == 413 ? "request_too_large"
                       : s < 500  ? "invalid_request_error"
                                  : "api_error";
    return nlohmann::json{{"type", wire::ERROR_EVENT},
                          {"error", {{"type", kind}, {"message", failure.what()}}}}
        .dump();
}

// Waits until the engine call is done, the service says goodbye or the client has gone (seen
// by the waits or by a failed write); the head and keep-alive comments go out on time
// meanwhile.
template <typename Call>
asio::awaitable<void> wait_for(const Call &call, StreamWaits &waits, StreamPulse &pulse) {
    bool alive = true;
    while (alive && !call.done && !waits.over()) {
        const auto until = pulse.due();
        co_await waits.wait(until);
        alive = co_await pulse.beat();
    }
    co_return;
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
asio::awaitable<std::optional<Refusal>> start(SharedState &shared, const AnswerRequest &request,
                                              StreamWaits &waits, StreamPulse &pulse,
                                              std::shared_ptr<AnswerStream> &answer) {
    AnswerEngine *engine = shared.api.engines().answers.get();
    auto start = [engine, request] {
        return std::shared_ptr<AnswerStream>(engine->start(request));
    };
    const auto started = shared.call(Work::Answers, std::move(start), waits.waker());
    co_await wait_for(*started, waits, pulse);
    if (waits.bye() || !started->done) // the service's goodbye, or the client has gone
        co_return std::nullopt;
    std::optional<Refusal> refused;
    try {
        if (started->error)
            std::rethrow_exception(started->error);
        answer = std::move(*started->result);
    } catch (const Refusal &e) {
        refused = e;
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("answer engine failed: ") + e.what());
        refused = Refusal(502, "answer engine failed");
    }
    co_return refused;
}

// The stream's next step: none when it has ended; a failure becomes the refusal (its status
// before the head, its error event after).
struct Next {
    std::optional<AnswerStep> step;
    std::optional<Refusal> refused;
    bool bye = false;
    bool gone = false; // the client left while the step was awaited
};

asio::awaitable<Next> next_step(SharedState &shared, const std::shared_ptr<AnswerStream> &answer,
                                StreamWaits &waits, StreamPulse &pulse) {
    Next out;
    try {
        // A stream with a thread of its own says whether a step is at hand (and wakes the
        // wait when one comes); the others' next step is taken on the engines' pool.
        std::optional<bool> at_hand = answer->ready(waits.waker());
        while (at_hand && !*at_hand) {
            const auto until = pulse.due();
            co_await waits.wait(until);
            if (waits.bye()) {
                out.bye = true;
                co_return out;
            }
            if (waits.gone()) {
                out.gone = true;
                co_return out;
            }
            const bool alive = co_await pulse.beat();
            if (!alive) {
                out.gone = true;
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
        co_await wait_for(*pending, waits, pulse);
        if (waits.bye()) {
            out.bye = true;
            co_return out;
        }
        if (!pending->done) {
            out.gone = true;
            co_return out;
        }
        if (pending->error)
            std::rethrow_exception(pending->error);
        out.step = std::move(*pending->result);
    } catch (const Refusal &e) {
        out.refused = e;
    } catch (const std::exception &e) {
        log_line("ERROR", std::string("answer stream failed: ") + e.what());
        out.refused = Refusal(502, "answer engine failed");
    }
    co_return out;
}

// A failure the program must see: before the head, a response with its status; after, the
// error event with the reason and the body's proper end. Returns the status sent.
asio::awaitable<int> fail(ChunkedReply &reply, const Refusal &failure, unsigned version) {
    if (!reply.started()) {
        const Response refused = refusal_response(failure);
        co_await reply.refuse(refused, version, false);
        co_return refused.status;
    }
    log_line("WARNING", "answer stream failed after its start (" + std::to_string(failure.status) +
                            "): " + failure.what());
    const std::string event = sse_event(error_event(failure));
    if (co_await reply.send(event))
        co_await reply.finish();
    co_return 200;
}

// One step: its bytes out, its delay waited, or the break. False: the reply has ended.
asio::awaitable<bool> play(const AnswerStep &step, ChunkedReply &reply, StreamWaits &waits,
                           StreamPulse &pulse) {
    switch (step.kind) {
    case AnswerStep::Event:
    case AnswerStep::Raw: {
        const std::string piece = step.kind == AnswerStep::Event ? sse_event(step.data) : step.data;
        co_return co_await reply.send(piece);
    }
    case AnswerStep::Delay: {
        // A wake meant for an engine call that was seen done before its wake arrived may cut
        // the wait short: wait again until the time is up.
        // A scripted pause stands for an engine at work: the pulse goes on meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        bool alive = true;
        while (alive && !waits.over() && std::chrono::steady_clock::now() < until) {
            const auto next = std::min(until, pulse.due());
            co_await waits.wait(next);
            alive = co_await pulse.beat();
        }
        co_return alive && !waits.gone();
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
// the service goes. The head goes out with the first step, or once the engine has had its time
// to refuse with a status of its own (the pulse's).
asio::awaitable<int> stream_steps(SharedState &shared, ChunkedReply &reply, StreamWaits &waits,
                                  StreamPulse &pulse, const std::shared_ptr<AnswerStream> &answer,
                                  unsigned version) {
    for (;;) {
        const Next next = co_await next_step(shared, answer, waits, pulse);
        if (next.bye)
            co_return co_await say_goodbye(reply, version);
        if (next.gone)
            co_return client_closed();
        if (next.refused)
            co_return co_await fail(reply, *next.refused, version);
        if (!reply.started() && (!next.step || next.step->kind != AnswerStep::Delay)) {
            if (!co_await reply.begin())
                co_return client_closed();
            log_line("INFO", "answer stream started");
        }
        if (!next.step)
            break;
        if (!co_await play(*next.step, reply, waits, pulse))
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
    // X-Accel-Buffering: nginx (and proxies that follow it) pass each piece on as it comes
    // instead of holding the answer until it is whole.
    ChunkedReply reply(stream, "text/event-stream",
                       "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\n", false,
                       kStreamPreamble);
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
    const Limits &limits = api.config().limits;
    StreamPulse pulse(reply, std::chrono::milliseconds(limits.answer_head_wait_ms),
                      std::chrono::milliseconds(limits.answer_keepalive_ms));
    const std::optional<Refusal> refused = co_await start(shared, request, waits, pulse, answer);
    if (waits.bye())
        co_return co_await say_goodbye(reply, version);
    if (reply.gone() || waits.gone())
        co_return client_closed();
    if (refused)
        co_return co_await fail(reply, *refused, version);
    co_return co_await stream_steps(shared, reply, waits, pulse, answer, version);
}

} // namespace zelvora::server
