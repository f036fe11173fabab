#include "core/clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zelvora {

namespace {

// How far the tests have moved the clock, in nanoseconds: read on every thread, so atomic.
std::atomic<std::int64_t> offset_ns{0};

// The watches to wake when the clock moves, and the mutex that guards the list. The mover
// runs them under it, so a watch that goes waits until its `wake` has returned.
std::mutex &watch_mutex() {
    static std::mutex m;
    return m;
}
std::list<std::function<void()>> &watches() {
    static std::list<std::function<void()>> list;
    return list;
}

std::chrono::steady_clock::duration offset() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(offset_ns.load()));
}

} // namespace

double now_seconds() {
    return std::chrono::duration<double>(
               (std::chrono::steady_clock::now() + offset()).time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point steady_time_at(double seconds) {
    return std::chrono::steady_clock::time_point(
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds))) -
           offset();
}

void advance_clock(double seconds) {
    offset_ns +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))
            .count();
    std::lock_guard lock(watch_mutex());
    for (const auto &wake : watches())
        wake();
}

ClockWatch::ClockWatch(std::function<void()> wake) {
    std::lock_guard lock(watch_mutex());
    _entry = watches().insert(watches().end(), std::move(wake));
}

ClockWatch::~ClockWatch() {
    std::lock_guard lock(watch_mutex());
    watches().erase(_entry);
}

} // namespace zelvora
