#include "answer_session.h"
#include "prompts.h"

#include <functional>

namespace zelvora::server {

namespace {

// What an answer stream cut by the shutdown ends with (the error event of Anthropic's stream
// format); the stream then breaks off, so that the program reports the answer as failed.
const std::string kShutdownEvent =
    R"({"type":"error","error":{"type":"overloaded_error","message":"service shutting down"}})";

// Waits until the engine call is done or the service says goodbye.
template <typename Call>
asio::awaitable<void> wait_for(const Call &call, asio::steady_timer &woken, const bool &bye) {
    while (!call.done && !bye) {
        woken.expires_at(asio::steady_timer::time_point::max());
        if (call.done)
            break;
        beast::error_code ec;
        co_await woken.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

} // namespace

asio::awaitable<int> AnswerSession::run(SharedState &shared, Stream &stream, const Request &r,
                                        unsigned version) {
    Api &api = shared.api;
    std::string device;
    if (auto refused = api.admit(r, false, &device)) {
        co_await write_response(stream, *refused, version, false);
        co_return refused->status;
    }
    if (!api.engines().answers) {
        const Response unavailable =
            error_response(503, "no answer engine is configured: fetch the local model "
                                "(scripts/models) or set a provider key");
        co_await write_response(stream, unavailable, version, false);
        co_return 503;
    }
    AnswerRequest request;
    if (auto bad = api.parse_answer(r, device, &request)) {
        co_await write_response(stream, *bad, version, false);
        co_return bad->status;
    }
    if (!request.history.empty() || !request.background.empty() || !request.screen.empty())
        log_line("INFO", context_sizes(request)); // sizes only, never the words
    std::uint64_t slot = 0;
    if (const LimitVerdict v = api.limits().acquire(device, &slot); !v.ok) {
        const Response busy = error_response(v.status, v.reason);
        co_await write_response(stream, busy, version, false);
        co_return v.status;
    }
    const SlotHold hold(api.limits(), slot);
    // A relayed answer holds more descriptors than its connection was counted with.
    const int descriptors = api.engines().answers->descriptors_per_answer();
    if (!shared.reserve_descriptors(descriptors)) {
        log_line("WARNING", "answer refused: no descriptors left for its transfer");
        const Response full =
            error_response(503, "the service is at its connection limit; try again shortly");
        co_await write_response(stream, full, version, false);
        co_return 503;
    }
    struct Reserved {
        std::atomic<int> &extra;
        int n;
        ~Reserved() { extra -= n; }
    } reserved{shared.extra_descriptors, descriptors};

    const auto executor = co_await asio::this_coro::executor;
    // Every wait of this stream is on `woken`: an engine call that ends, a stream with its
    // own thread that has something at hand, a delay, or the goodbye at shutdown. Engine
    // calls own what they use, so the stream can leave them behind at shutdown.
    const auto woken = std::make_shared<asio::steady_timer>(executor);
    const std::function<void()> wake = [woken, executor] {
        asio::post(executor, [woken] { woken->cancel(); });
    };
    const auto bye = std::make_shared<bool>(false);
    const SharedState::Goodbye goodbye(shared, [woken, bye, executor] {
        asio::post(executor, [woken, bye] {
            *bye = true;
            woken->cancel();
        });
    });

    std::shared_ptr<AnswerStream> answer;
    // A stream may join its provider's thread when it goes: that happens on the pool.
    struct Retire {
        SharedState &shared;
        std::shared_ptr<AnswerStream> &stream;
        ~Retire() { shared.retire(Work::Answers, stream); }
    } retire{shared, answer};
    std::optional<Response> refused;
    {
        AnswerEngine *engine = api.engines().answers.get();
        auto start = [engine, request] {
            return std::shared_ptr<AnswerStream>(engine->start(request));
        };
        const auto started = shared.call(Work::Answers, std::move(start), wake);
        co_await wait_for(*started, *woken, *bye);
        if (*bye) {
            const Response closing = error_response(503, "service shutting down");
            co_await write_response(stream, closing, version, false);
            co_return 503;
        }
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
    }
    if (refused) {
        co_await write_response(stream, *refused, version, false);
        co_return refused->status;
    }

    beast::error_code ec;
    auto send = [&](const std::string &bytes) -> asio::awaitable<bool> {
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await asio::async_write(stream, asio::buffer(bytes),
                                   asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    };
    // The head goes out with the first step (or the end), so that a provider's refusal can
    // still become the status.
    const std::string head = "HTTP/1.1 200 OK\r\nServer: zelvora-backend\r\n"
                             "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    bool head_sent = false;
    auto say_goodbye = [&]() -> asio::awaitable<int> {
        log_line("INFO", "answer stream ended: service shutting down");
        if (!head_sent) {
            const Response closing = error_response(503, "service shutting down");
            co_await write_response(stream, closing, version, false);
            co_return 503;
        }
        const std::string bytes = chunk("data: " + kShutdownEvent + "\n\n");
        co_await send(bytes);
        beast::get_lowest_layer(stream).close(); // no final chunk: the answer is cut
        co_return 200;
    };
    for (;;) {
        std::optional<AnswerStep> step;
        try {
            const std::optional<bool> at_hand = answer->ready(wake);
            if (at_hand && !*at_hand) {
                woken->expires_at(asio::steady_timer::time_point::max());
                if (!*bye)
                    co_await woken->async_wait(asio::redirect_error(use_awaitable, ec));
                if (*bye)
                    co_return co_await say_goodbye();
                continue;
            }
            if (at_hand) {
                step = answer->next(); // at hand: returns at once
            } else {
                auto next = [answer] { return answer->next(); };
                const auto pending = shared.call(Work::Answers, std::move(next), wake);
                co_await wait_for(*pending, *woken, *bye);
                if (*bye)
                    co_return co_await say_goodbye();
                if (pending->error)
                    std::rethrow_exception(pending->error);
                step = std::move(*pending->result);
            }
        } catch (const Refusal &e) {
            if (!head_sent) {
                refused = error_response(e.status, e.what());
            } else {
                log_line("ERROR", std::string("answer stream failed: ") + e.what());
                step = AnswerStep{AnswerStep::Break, {}, 0};
            }
        } catch (const std::exception &e) {
            log_line("ERROR", std::string("answer stream failed: ") + e.what());
            step = AnswerStep{AnswerStep::Break, {}, 0};
        }
        if (refused) {
            co_await write_response(stream, *refused, version, false);
            co_return refused->status;
        }
        if (!head_sent) {
            head_sent = true;
            if (!co_await send(head))
                co_return 200;
            log_line("INFO", "answer stream started");
        }
        if (!step)
            break;
        switch (step->kind) {
        case AnswerStep::Event:
        case AnswerStep::Raw: {
            const std::string bytes = chunk(
                step->kind == AnswerStep::Event ? "data: " + step->data + "\n\n" : step->data);
            if (!co_await send(bytes))
                co_return 200;
            break;
        }
        case AnswerStep::Delay: {
            // A wake meant for an engine call that was seen done before its wake arrived
            // may cut the wait short: wait again until the time is up.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(step->ms);
            while (!*bye && std::chrono::steady_clock::now() < until) {
                woken->expires_at(until);
                co_await woken->async_wait(asio::redirect_error(use_awaitable, ec));
            }
            break;
        }
        case AnswerStep::Break: // the stream breaks off: no final chunk, no TLS close
            beast::get_lowest_layer(stream).close();
            co_return 200;
        }
        if (*bye)
            co_return co_await say_goodbye();
    }
    const std::string last_chunk = "0\r\n\r\n";
    co_await send(last_chunk);
    co_return 200;
}

} // namespace zelvora::server
