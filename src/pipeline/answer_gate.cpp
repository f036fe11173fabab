#include "pipeline/answer_gate.h"

#include <utility>

namespace zelvora {

void AnswerGate::pass(std::function<void()> show) {
    {
        std::lock_guard lock(_mutex);
        if (_state == State::dropped)
            return;
        // Held, or opening: what was kept must run first.
        if (_state == State::held || _draining) {
            _kept.push_back(std::move(show));
            return;
        }
    }
    show();
}

bool AnswerGate::wait_decided() {
    std::unique_lock lock(_mutex);
    _decided.wait(
        lock, [this] { return _state == State::dropped || (_state == State::open && !_draining); });
    return _state == State::open;
}

bool AnswerGate::dropped() const {
    std::lock_guard lock(_mutex);
    return _state == State::dropped;
}

AnswerGate::Decision AnswerGate::decision() const {
    std::lock_guard lock(_mutex);
    return _decision;
}

void AnswerGate::open(Decision decision) {
    {
        std::lock_guard lock(_mutex);
        if (_state != State::held)
            return;
        _state = State::open;
        _decision = decision;
        _draining = true;
    }
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(_mutex);
            if (_kept.empty()) {
                _draining = false;
                break;
            }
            batch.swap(_kept);
        }
        for (const auto &show : batch)
            show();
    }
    _decided.notify_all();
}

bool AnswerGate::drop() {
    std::vector<std::function<void()>> forgotten; // let go of outside the lock
    {
        std::lock_guard lock(_mutex);
        if (_state == State::open)
            return false;
        _state = State::dropped;
        forgotten.swap(_kept);
    }
    *_stop = true;
    _decided.notify_all();
    return true;
}

} // namespace zelvora
