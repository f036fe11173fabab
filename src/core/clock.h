#pragma once
// The program's clock: seconds on the steady clock, which every stop time, answer timing and
// turn's end is read from. Tests move it on instead of waiting for it; the program never does.

#include <chrono>
#include <functional>
#include <list>

namespace zelvora {

// Seconds on the steady clock, moved on by whatever the tests have moved it.
double now_seconds();

// The steady clock's moment at which now_seconds() reads `seconds`: what a wait until that
// reading waits for.
std::chrono::steady_clock::time_point steady_time_at(double seconds);

// Tests only: moves the clock on by `seconds` for every thread, then wakes every ClockWatch,
// so that a wait until a reading that has now passed ends at once.
void advance_clock(double seconds);

// Runs `wake` whenever the clock is moved, while it lives. A wait until a moment on the clock
// holds one and notifies its condition there: a deadline on the steady clock would not see the
// move. `wake` runs on the mover's thread and must not wait; the watch must not go while its
// owner holds a lock that `wake` takes.
class ClockWatch {
public:
    explicit ClockWatch(std::function<void()> wake);
    ~ClockWatch();
    ClockWatch(const ClockWatch &) = delete;
    ClockWatch &operator=(const ClockWatch &) = delete;

private:
    std::list<std::function<void()>>::iterator _entry;
};

} // namespace zelvora
