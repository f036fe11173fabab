// The cores the local engines size their threads by, and the budget they share.

#include "engines/cpu_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zelvora::server;

TEST(CpuBudget, TheCoresAreTheFewestTheMaskAndTheQuotasAllow) {
    const struct {
        const char *what;
        CpuLimits limits;
        int cores;
    } cases[] = {
        {"nothing known", {}, 1},
        {"the online CPUs alone", {.online = 15}, 15},
        {"a 2-core affinity mask", {.online = 15, .affinity = 2}, 2},
        {"a mask wider than the machine", {.online = 4, .affinity = 8}, 4},
        {"cgroup v2 without a limit", {.online = 15, .affinity = 15, .cpu_max = "max 100000"}, 15},
        {"cgroup v2, 2 cores", {.online = 15, .affinity = 15, .cpu_max = "200000 100000"}, 2},
        {"cgroup v2, 1.5 cores: 1", {.online = 15, .affinity = 15, .cpu_max = "150000 100000"}, 1},
        {"cgroup v2, half a core: still 1", {.online = 8, .cpu_max = "50000 100000"}, 1},
        {"cgroup v2 and a narrower mask",
         {.online = 15, .affinity = 2, .cpu_max = "400000 100000"},
         2},
        {"cgroup v2, a broken file", {.online = 6, .cpu_max = "lots"}, 6},
        {"cgroup v1, 3 cores",
         {.online = 15, .affinity = 15, .cfs_quota_us = 300000, .cfs_period_us = 100000},
         3},
        {"cgroup v1 without a quota",
         {.online = 15, .affinity = 15, .cfs_quota_us = -1, .cfs_period_us = 100000},
         15},
        {"cgroup v1 and v2 both: the smaller",
         {.online = 15,
          .affinity = 15,
          .cpu_max = "400000 100000",
          .cfs_quota_us = 250000,
          .cfs_period_us = 100000},
         2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(usable_cpus(c.limits), c.cores) << c.what;
}

// The process's own limits as the system has them: under `taskset -c 0,1` this is 2, whatever
// the machine has online.
TEST(CpuBudget, ThisProcessIsSizedByItsAffinityMask) {
    const CpuLimits limits = read_cpu_limits();
    ASSERT_GT(limits.affinity, 0);
    EXPECT_LE(usable_cpus(), limits.affinity);
    EXPECT_GE(usable_cpus(), 1);
}

TEST(CpuBudget, LeasesNeverExceedTheCoresAndSpareWorkYields) {
    CpuBudget budget(2);
    CpuBudget::Lease first = budget.take(1);
    EXPECT_EQ(first.threads(), 1);
    {
        CpuBudget::Lease rest = budget.take(8); // more than there is: what is free
        EXPECT_EQ(rest.threads(), 1);
        EXPECT_EQ(budget.in_use(), 2);
        EXPECT_FALSE(budget.take_spare(1)); // nothing free
    }
    EXPECT_EQ(budget.take_spare(4).threads(), 1);
    {
        CpuBudget::Foreground answering(budget);
        EXPECT_FALSE(budget.take_spare(1)); // between an answer's tokens: not for spare work
    }
    // Someone waiting for a core: spare work hears it and gets nothing new.
    CpuBudget::Lease spare = budget.take_spare(1);
    ASSERT_TRUE(spare);
    std::atomic<int> got{0};
    std::thread waiter([&] { got = budget.take(2).threads(); });
    while (!budget.wanted())
        std::this_thread::yield();
    EXPECT_FALSE(budget.take_spare(1));
    EXPECT_EQ(got.load(), 0);
    spare = {}; // the spare work stops: the waiter takes the core it gave up
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    first = {};
    EXPECT_FALSE(budget.wanted());
    EXPECT_EQ(budget.in_use(), 0);
}
