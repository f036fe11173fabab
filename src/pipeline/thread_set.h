#pragma once
// ThreadSet: the worker's own threads (recording sessions, regenerated answers). Every thread
// it starts is joined: finished ones whenever a new one starts, the rest by join_all.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zelvora {

class ThreadSet {
public:
    ThreadSet() = default;
    ~ThreadSet() { join_all(); }
    ThreadSet(const ThreadSet &) = delete;
    ThreadSet &operator=(const ThreadSet &) = delete;

    // Starts `body` on a new thread. Call from the owner's thread only.
    void spawn(std::function<void()> body) {
        reap();
        std::lock_guard lock(_mutex);
        auto &entry = _entries.emplace_back();
        entry.thread = std::thread([this, &entry, body = std::move(body)] {
            body();
            {
                std::lock_guard inner(_mutex);
                entry.done = true;
            }
            _cv.notify_all();
        });
    }

    // Waits until every thread has run its body, up to `timeout`; true when all have.
    template <typename Rep, typename Period>
    bool wait_for_all(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return all_done(); });
    }

    // Joins every thread, however long it takes. Call from the owner's thread only.
    void join_all() {
        std::list<Entry> entries;
        {
            std::lock_guard lock(_mutex);
            entries.splice(entries.end(), _entries);
        }
        for (Entry &e : entries)
            if (e.thread.joinable())
                e.thread.join();
    }

    size_t size() const {
        std::lock_guard lock(_mutex);
        return _entries.size();
    }

private:
    struct Entry {
        std::thread thread;
        bool done = false; // under _mutex
    };

    bool all_done() const {
        for (const Entry &e : _entries)
            if (!e.done)
                return false;
        return true;
    }

    // Joins the threads that have finished their body (they are at their very end).
    void reap() {
        std::list<Entry> finished;
        {
            std::lock_guard lock(_mutex);
            for (auto it = _entries.begin(); it != _entries.end();) {
                auto next = std::next(it);
                if (it->done)
                    finished.splice(finished.end(), _entries, it);
                it = next;
            }
        }
        for (Entry &e : finished)
            e.thread.join();
    }

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::list<Entry> _entries; // list: an entry's address stays valid for its thread
};

} // namespace zelvora
