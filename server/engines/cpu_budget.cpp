/*
 * Works out how many cores the process may compute on and shares a fixed number of cores out as
 * thread leases. read_cpu_limits() collects the system's limits and usable_cpus() reduces them to
 * one whole number. In a CpuBudget, take() queues its callers by ticket while take_spare() refuses
 * instead of queueing, and a lease's end goes through give_back(), which wakes the queue. The
 * counts change only under _mutex; leases and Foreground marks point back at the budget, so it
 * must outlive them.
 */
#include "engines/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace zelvora::server {

namespace {

// The cores a cgroup v2 "cpu.max" allows ("max 100000": no limit); 0 when it sets none.
double cpu_max_cores(const std::string &text) {
    // "200000 100000" gives 2.0. The empty text of a file that can't be read fails the extraction
    // and counts as no limit.
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0)
        return 0;
    try {
        const long long q = std::stoll(quota);
        return q > 0 ? static_cast<double>(q) / static_cast<double>(period) : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

std::string first_line(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The cgroup paths of /proc/self/cgroup: v2's ("0::/path") and v1's cpu controller's.
std::pair<std::string, std::string> own_cgroups() {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2, v1;
    while (std::getline(in, line)) {
        // Only the first two colons split the line, so a path with colons of its own stays whole.
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty())
            v2 = path;
        // Names are compared whole: "cpu,cpuacct" matches, "cpuset" doesn't.
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu")
                v1 = path;
    }
    return {v2, v1};
}

// `dir` and each of its ancestors up to and with `root`.
std::vector<std::filesystem::path> up_to(const std::filesystem::path &root,
                                         const std::string &path) {
    std::vector<std::filesystem::path> out;
    // relative_path() drops the leading slash; appending an absolute path would replace `root`
    // altogether.
    std::filesystem::path p = root / std::filesystem::path(path).relative_path();
    for (;;) {
        out.push_back(p);
        if (p == root || !p.has_parent_path() || p.parent_path() == p)
            break;
        p = p.parent_path();
    }
    if (out.back() != root) // a path from outside the cgroup namespace: its root is ours
        out.push_back(root);
    return out;
}

} // namespace

int usable_cpus(const CpuLimits &l) {
    double cores = l.online > 0 ? l.online : 1;
    if (l.affinity > 0)
        cores = std::min<double>(cores, l.affinity);
    if (const double q = cpu_max_cores(l.cpu_max); q > 0)
        cores = std::min(cores, q);
    if (l.cfs_quota_us > 0 && l.cfs_period_us > 0)
        cores = std::min(cores, static_cast<double>(l.cfs_quota_us) /
                                    static_cast<double>(l.cfs_period_us));
    // A quota of 1.5 cores gives 1, and half a core is raised to 1. The small addend keeps a
    // quotient just below a whole number from losing a core.
    return std::max(1, static_cast<int>(std::floor(cores + 1e-9)));
}

CpuLimits read_cpu_limits() {
    CpuLimits l;
    l.online = static_cast<int>(std::max(0L, sysconf(_SC_NPROCESSORS_ONLN)));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        l.affinity = CPU_COUNT(&set);
    const auto [v2, v1] = own_cgroups();
    std::error_code ec;
    if (!v2.empty()) {
        double least = 0;
        for (const auto &dir : up_to("/sys/fs/cgroup", v2)) {
            const std::string text = first_line(dir / "cpu.max");
            const double q = cpu_max_cores(text);
            // An ancestor's quota binds its descendants too, so the smallest on the way up counts.
            if (q > 0 && (least == 0 || q < least)) {
                least = q;
                l.cpu_max = text;
            }
        }
    }
    if (!v1.empty()) {
        for (const char *mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            if (!std::filesystem::exists(mount, ec))
                continue;
            for (const auto &dir : up_to(mount, v1)) {
                try {
                    const long long quota = std::stoll(first_line(dir / "cpu.cfs_quota_us"));
                    const long long period = std::stoll(first_line(dir / "cpu.cfs_period_us"));
                    // Compares quota/period by cross-multiplying: 150000/100000 replaces
                    // 100000/50000, since 7.5e9 is less than 1e10. A quota of -1 is passed over.
                    if (quota > 0 && period > 0 &&
                        (l.cfs_quota_us <= 0 ||
                         quota * l.cfs_period_us < l.cfs_quota_us * period)) {
                        l.cfs_quota_us = quota;
                        l.cfs_period_us = period;
                    }
                } catch (const std::exception &) { // no such file here: look further up
                }
            }
            break;
        }
    }
    return l;
}

int usable_cpus() {
    return usable_cpus(read_cpu_limits());
}

// With no cores the wait in take() could never end.
CpuBudget::CpuBudget(int cores)
    : _cores(std::max(1, cores)) {}

// The source is left empty, so the threads are given back once.
CpuBudget::Lease::Lease(Lease &&other) noexcept
    : _budget(std::exchange(other._budget, nullptr))
    , _threads(std::exchange(other._threads, 0)) {}

CpuBudget::Lease &CpuBudget::Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        if (_budget && _threads > 0)
            _budget->give_back(_threads);
        _budget = std::exchange(other._budget, nullptr);
        _threads = std::exchange(other._threads, 0);
    }
    return *this;
}

CpuBudget::Lease::~Lease() {
    if (_budget && _threads > 0)
        _budget->give_back(_threads);
}

// Blocks, so a thread that itself holds the last cores must not call this: it would wait for its
// own lease.
CpuBudget::Lease CpuBudget::take(int want) {
    std::unique_lock lock(_mutex);
    const std::uint64_t ticket = _next_ticket++;
    _waiting.push_back(ticket);
    _waiters = static_cast<int>(_waiting.size());
    _freed.wait(lock, [&] { return _waiting.front() == ticket && _in_use < _cores; });
    _waiting.pop_front();
    _waiters = static_cast<int>(_waiting.size());
    // The wait ensured at least one free core, so the bounds are in order. With 4 cores and 3 in
    // use, a `want` of 4 gets 1.
    const int threads = std::clamp(want, 1, _cores - _in_use);
    _in_use += threads;
    // The next in line may find cores left.
    lock.unlock();
    _freed.notify_all();
    return Lease(this, threads);
}

CpuBudget::Lease CpuBudget::take_spare(int want) {
    std::lock_guard lock(_mutex);
    if (!_waiting.empty() || _foreground > 0 || _in_use >= _cores || want < 1)
        return {};
    const int threads = std::min(want, _cores - _in_use);
    _in_use += threads;
    return Lease(this, threads);
}

// Takes no lock, so a computation can poll it often; a slightly stale answer only delays the
// yielding.
bool CpuBudget::wanted() const {
    return _waiters.load(std::memory_order_relaxed) > 0;
}

int CpuBudget::in_use() const {
    std::lock_guard lock(_mutex);
    return _in_use;
}

void CpuBudget::give_back(int threads) {
    {
        std::lock_guard lock(_mutex);
        _in_use -= threads;
    }
    // Wakes all, because a single wake could reach a waiter that isn't at the front and would just
    // sleep again.
    _freed.notify_all();
}

// A count, so marks may overlap. It only blocks new spare leases; those already out keep their
// threads.
CpuBudget::Foreground::Foreground(CpuBudget &budget)
    : _budget(budget) {
    std::lock_guard lock(_budget._mutex);
    ++_budget._foreground;
}

CpuBudget::Foreground::~Foreground() {
    std::lock_guard lock(_budget._mutex);
    --_budget._foreground;
}

} // namespace zelvora::server
