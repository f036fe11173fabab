#pragma once
// A settable flag that threads can wait on, with a time limit.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelvora {

class Event {
public:
    void set() {
        {
            std::lock_guard lock(_mutex);
            _set = true;
        }
        _cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _set = false;
    }
    bool is_set() const {
        std::lock_guard lock(_mutex);
        return _set;
    }
    // True when set within the time.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return _set; });
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _set = false;
};

} // namespace zelvora
