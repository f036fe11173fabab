// The program's clock as the tests move it: every reading moves on at once, a wait until a
// moment on the clock ends when the clock passes it, and a watch that is gone is left alone.

#include "core/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zelvora;

TEST(Clock, AMoveMovesEveryReadingAndTheMomentsWaitedFor) {
    const double before = now_seconds();
    const auto moment = steady_time_at(before + 3600);
    advance_clock(3600);
    EXPECT_GE(now_seconds(), before + 3600);
    // The steady clock's moment for a reading comes an hour sooner than before the move.
    EXPECT_EQ(steady_time_at(before + 3600) + std::chrono::hours(1), moment);
}

TEST(Clock, AMoveWakesAWaitUntilAMomentOnTheClock) {
    std::mutex m;
    std::condition_variable started, changed;
    ClockWatch watch([&] {
        std::lock_guard lock(m);
        changed.notify_all();
    });
    const double due = now_seconds() + 3600; // an hour from now
    bool waiting = false;
    bool woken = false; // by the move, before the guard
    std::jthread waiter([&] {
        std::unique_lock lock(m);
        waiting = true;
        started.notify_all();
        // Unwoken, it would wait for the hour; the guard ends it sooner, as a failure.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        changed.wait_until(lock, std::min(steady_time_at(due), guard),
                           [&] { return now_seconds() >= due; });
        woken = std::chrono::steady_clock::now() < guard;
    });
    {
        // The waiter lets go of the mutex only inside its wait: it is waiting from here on.
        std::unique_lock lock(m);
        started.wait(lock, [&] { return waiting; });
    }
    advance_clock(3600);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_GE(now_seconds(), due);
}

TEST(Clock, AWatchThatIsGoneIsNotWoken) {
    int woken = 0;
    {
        ClockWatch watch([&] { ++woken; });
        advance_clock(1);
    }
    advance_clock(1);
    EXPECT_EQ(woken, 1);
}
