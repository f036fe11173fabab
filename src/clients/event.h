#pragma once
// A settable flag that threads can wait on, with a time limit.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelvora {

class Event {
public:
    // Notifies under the lock: a waiter that sees the flag may destroy the event at once, and
    // a notify after the unlock would then touch a destroyed condition variable.
    void set() {
        std::lock_guard lock(_mutex);
        _set = true;
        _cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _set = false;
    }
    // Wakes every waiter, now and later, for good: the owner is closing and nothing that is
    // waited for will come. `clear` does not undo it.
    void interrupt() {
        std::lock_guard lock(_mutex);
        _interrupted = true;
        _cv.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(_mutex);
        return _set;
    }
    // True when set within the time; returns early (with the flag's state) once interrupted.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, timeout, [this] { return _set || _interrupted; });
        return _set;
    }
    bool interrupted() const {
        std::lock_guard lock(_mutex);
        return _interrupted;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _set = false;
    bool _interrupted = false;
};

} // namespace zelvora
