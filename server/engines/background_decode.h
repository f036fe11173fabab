#pragma once
// One decode at a time on a thread of its own, beside the calls that feed a stream: while an
// interim transcript is decoded the session goes on taking audio, so that the end of the
// stream can stop the interim at once (its final is due) instead of waiting behind it.

#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace zelvora::server {

template <typename Result> class BackgroundDecode {
public:
    BackgroundDecode() = default;
    BackgroundDecode(const BackgroundDecode &) = delete;
    BackgroundDecode &operator=(const BackgroundDecode &) = delete;
    ~BackgroundDecode() { abandon(); }

    bool running() const {
        std::lock_guard lock(_mutex);
        return _running;
    }

    // Runs `job(stop_token)` (returning a Result) when no decode runs; false when one does.
    template <typename Job> bool start(Job job) {
        {
            std::lock_guard lock(_mutex);
            if (_running)
                return false;
            _running = true;
            _result.reset();
        }
        if (_thread.joinable()) // the last one, finished
            _thread.join();
        _thread = std::jthread([this, job = std::move(job)](std::stop_token stop) mutable {
            Result r = job(stop);
            std::lock_guard lock(_mutex);
            _result = std::move(r);
            _running = false;
        });
        return true;
    }

    // Waits for the running decode, if any, to end by itself.
    void wait() {
        if (_thread.joinable())
            _thread.join();
    }

    // The finished decode's result, once; nothing while it runs or after it was collected.
    std::optional<Result> collect() {
        std::lock_guard lock(_mutex);
        if (_running)
            return std::nullopt;
        return std::exchange(_result, std::nullopt);
    }

    // Asks a running decode to stop, waits for it, and drops its result.
    void abandon() {
        if (_thread.joinable()) {
            _thread.request_stop();
            _thread.join();
        }
        std::lock_guard lock(_mutex);
        _running = false;
        _result.reset();
    }

private:
    mutable std::mutex _mutex;
    bool _running = false;
    std::optional<Result> _result;
    std::jthread _thread; // last: joined before the rest goes
};

} // namespace zelvora::server
