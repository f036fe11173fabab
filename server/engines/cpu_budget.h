#pragma once
// The cores the local engines may compute on, and one budget of them that the speech and
// answer engines share. ggml's threads spin at every barrier of a graph: a thread more than
// there are cores to run it waits for the scheduler at each of them, and a decode that takes
// a second with two threads on two cores takes a minute with three. So the threads of all
// engines together never outnumber the cores the process may use: not the machine's online
// CPUs (hardware_concurrency() counts those), but its affinity mask and its cgroup's quota.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace zelvora::server {

// What the system says of the CPUs this process may run on.
struct CpuLimits {
    int online = 0;   // the machine's online CPUs (0: unknown)
    int affinity = 0; // the CPUs in the process's affinity mask (0: unknown)
    // cgroup v2: the smallest "cpu.max" of the process's cgroup and its ancestors, as the
    // file says it ("max 100000", "200000 100000"); empty: none found.
    std::string cpu_max;
    // cgroup v1: cpu.cfs_quota_us (-1: no quota) and cpu.cfs_period_us.
    long long cfs_quota_us = -1;
    long long cfs_period_us = 0;
};

// The cores to size engine threads by: the fewest the affinity mask and the quotas allow
// (a quota of 1.5 cores is 1: a thread on half a core spins at every barrier), at least 1.
int usable_cpus(const CpuLimits &limits);

// This process's limits, read from the system (sched_getaffinity, /proc/self/cgroup and the
// cgroup files below /sys/fs/cgroup).
CpuLimits read_cpu_limits();

// usable_cpus(read_cpu_limits()).
int usable_cpus();

// The cores the engines compute on. A computation takes a lease of a number of threads and
// gives it back when done; leases together never exceed the cores. Work that must be done
// (a final transcript, an answer's next token) waits its turn, oldest first; work that may be
// left out (an interim transcript) takes only cores nobody else wants, and gives them up as
// soon as someone waits (`wanted()`).
class CpuBudget {
public:
    explicit CpuBudget(int cores);
    CpuBudget(const CpuBudget &) = delete;
    CpuBudget &operator=(const CpuBudget &) = delete;

    int cores() const { return _cores; }

    class Lease {
    public:
        Lease() = default;
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&other) noexcept;
        ~Lease();
        int threads() const { return _threads; }
        explicit operator bool() const { return _threads > 0; }

    private:
        friend class CpuBudget;
        Lease(CpuBudget *budget, int threads)
            : _budget(budget)
            , _threads(threads) {}
        CpuBudget *_budget = nullptr;
        int _threads = 0;
    };

    // Waits until a core is free and no earlier caller waits, then leases up to `want` of
    // the free cores (at least one).
    Lease take(int want);
    // Up to `want` free cores at once, when nobody waits and no foreground work runs (see
    // Foreground); else an empty lease.
    Lease take_spare(int want);
    // Whether a caller of take() waits: spare work should stop and give its cores back.
    bool wanted() const;

    // Work of many short leases (an answer, a token at a time) marks itself foreground for its
    // length, so that spare work does not slip into the moments between its leases.
    class Foreground {
    public:
        explicit Foreground(CpuBudget &budget);
        ~Foreground();
        Foreground(const Foreground &) = delete;
        Foreground &operator=(const Foreground &) = delete;

    private:
        CpuBudget &_budget;
    };

    // Cores leased now (for tests and the log).
    int in_use() const;

private:
    void give_back(int threads);

    const int _cores;
    mutable std::mutex _mutex;
    std::condition_variable _freed;
    int _in_use = 0;
    int _foreground = 0;
    std::deque<std::uint64_t> _waiting; // tickets of take()'s callers, oldest first
    std::atomic<int> _waiters{0};       // _waiting's size, read by ggml's abort callbacks
    std::uint64_t _next_ticket = 0;
};

} // namespace zelvora::server
