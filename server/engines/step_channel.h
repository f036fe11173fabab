#pragma once
// An answer stream fed by a thread of its own (a relay's transfer, a local generation): the
// producer pushes steps and ends the stream; the connection reads them without holding one
// of the service's threads while it waits.

#include "rules/engine_contract.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvora::server {

// A content_block_delta event carrying `text`, and the message_stop that ends an answer: what
// every answer engine sends the program.
std::string delta_event(const std::string &text);
std::string stop_event();
// The error event that ends an answer instead of message_stop: the program shows the answer as
// broken off, with `message`.
std::string error_event(const std::string &type, const std::string &message);

class StepChannel {
public:
    // Queues steps; `finished` ends the stream after them, `refusal` makes its end a failure.
    void push(std::vector<AnswerStep> steps, bool finished = false,
              std::optional<Refusal> refusal = std::nullopt);
    // The reader: the next step, nothing at the end, or the refusal.
    std::optional<AnswerStep> next();
    std::optional<bool> ready(std::function<void()> wake);
    // The reader has gone: the producer may stop, and no one is woken any more.
    void cancel();
    bool cancelled() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<AnswerStep> _queue;
    bool _finished = false;
    // Read without the mutex: a local generation asks between every step of its computation.
    std::atomic<bool> _cancelled{false};
    std::optional<Refusal> _refusal;
    std::function<void()> _wake;
};

// The reader's side as an answer stream; going, it cancels the channel (the producer may stop).
class ChannelStream : public AnswerStream {
public:
    explicit ChannelStream(std::shared_ptr<StepChannel> channel)
        : _channel(std::move(channel)) {}
    ~ChannelStream() override { _channel->cancel(); }
    std::optional<AnswerStep> next() override { return _channel->next(); }
    std::optional<bool> ready(std::function<void()> wake) override {
        return _channel->ready(std::move(wake));
    }

protected:
    StepChannel &channel() { return *_channel; }

private:
    std::shared_ptr<StepChannel> _channel;
};

} // namespace zelvora::server
