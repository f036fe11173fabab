/*
 * Builds the JSON events of an answer and hands its steps from a producing thread to a reader. The
 * reader either blocks in next() or leaves a callback with ready(), which push() calls once there
 * is something to read. One mutex guards the queue, the end and the callback.
 */
#include "engines/step_channel.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zelvora::server {

using nlohmann::json;

std::string delta_event(const std::string &text) {
    return json{{"type", wire::TEXT_DELTA_EVENT},
                {"delta", {{"type", wire::TEXT_DELTA_TYPE}, {"text", text}}}}
        .dump();
}

std::string stop_event() {
    return json{{"type", wire::MESSAGE_STOP_EVENT}}.dump();
}

std::string error_event(const std::string &type, const std::string &message) {
    return json{{"type", wire::ERROR_EVENT}, {"error", {{"type", type}, {"message", message}}}}
        .dump();
}

void StepChannel::push(std::vector<AnswerStep> steps, bool finished,
                       std::optional<Refusal> refusal) {
    std::function<void()> wake;
    {
        std::lock_guard lock(_mutex);
        for (auto &s : steps)
            _queue.push_back(std::move(s));
        _finished = _finished || finished;
        if (refusal)
            _refusal = std::move(refusal);
        // Taking the callback out makes it fire once per ready(). It is called after the lock is
        // released, as it may come straight back into next() or ready().
        if (!_queue.empty() || _finished)
            wake = std::exchange(_wake, nullptr);
    }
    _cv.notify_all();
    if (wake)
        wake();
}

std::optional<AnswerStep> StepChannel::next() {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return !_queue.empty() || _finished; });
    // Queued steps come out before a refusal is thrown.
    if (_queue.empty()) {
        if (_refusal)
            throw *_refusal;
        return std::nullopt;
    }
    AnswerStep step = std::move(_queue.front());
    _queue.pop_front();
    return step;
}

std::optional<bool> StepChannel::ready(std::function<void()> wake) {
    std::lock_guard lock(_mutex);
    if (!_queue.empty() || _finished)
        return true;
    // Checked and stored under one lock, so no push can slip in between unnoticed.
    _wake = std::move(wake);
    return false;
}

void StepChannel::cancel() {
    std::lock_guard lock(_mutex);
    _cancelled = true;
    _wake = nullptr; // whoever waited is gone
}

bool StepChannel::cancelled() const {
    return _cancelled;
}

} // namespace zelvora::server
