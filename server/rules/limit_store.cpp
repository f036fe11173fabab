// The limits kept in this instance's memory.

#include "rules/limit_store.h"

#include "rules/api.h"

#include <mutex>
#include <unordered_map>

namespace zelvora::server {

// The refusals use 429 where one device has reached its own limit and 503 where the whole service
// can't take more.
LimitVerdict too_many_tokens() {
    return {false, 429, "too many token requests; try again in a minute"};
}
LimitVerdict too_many_sessions() {
    return {false, 503, "too many sessions in progress"};
}
LimitVerdict too_many_device_sessions() {
    return {false, 429, "too many sessions in progress for this device"};
}
LimitVerdict limits_unavailable() {
    return {false, 503, "the service can't check its limits right now; try again shortly"};
}

namespace {

// Counts sessions in two maps that must agree: a device's number in _by_device equals its entries
// in _owner. The mutex keeps both in step.
class MemoryLimits : public LimitStore {
public:
    explicit MemoryLimits(const Limits &l)
        : _rate(l.tokens_per_device_per_minute, static_cast<std::size_t>(l.rate_limit_devices))
        , _max(l.max_concurrent_sessions)
        , _per_device(l.max_sessions_per_device) {}

    LimitVerdict token(const std::string &device) override {
        return _rate.allow(device, std::chrono::steady_clock::now()) ? LimitVerdict{}
                                                                     : too_many_tokens();
    }

    // The sessions in progress are the slots handed out and not yet given back.
    LimitVerdict acquire(const std::string &device, std::uint64_t *slot) override {
        std::lock_guard lock(_mutex);
        // The total is tested first, so a full service answers 503 even to a device at its own
        // cap.
        if (static_cast<int>(_owner.size()) >= _max)
            return too_many_sessions();
        // The lookup may insert a zero, but a refusal below needs a count of at least 1, so it
        // leaves no empty entry behind. With a cap of 2, the third session finds 2 and is refused.
        int &mine = _by_device[device];
        if (_per_device > 0 && mine >= _per_device)
            return too_many_device_sessions();
        ++mine;
        *slot = ++_next;
        _owner.emplace(*slot, device);
        return {};
    }

    void release(std::uint64_t slot) override {
        std::lock_guard lock(_mutex);
        const auto it = _owner.find(slot);
        // An unknown or already released slot changes nothing, so a count can't drop twice.
        if (it == _owner.end())
            return;
        // A device leaves the map with its last session. The owner entry goes last because its
        // string is the key used here.
        if (--_by_device[it->second] <= 0)
            _by_device.erase(it->second);
        _owner.erase(it);
    }

private:
    RateLimiter _rate;
    int _max;
    int _per_device;
    std::mutex _mutex;
    std::unordered_map<std::string, int> _by_device;
    std::unordered_map<std::uint64_t, std::string> _owner;
    std::uint64_t _next = 0;
};

} // namespace

std::unique_ptr<LimitStore> make_memory_limits(const Limits &limits) {
    return std::make_unique<MemoryLimits>(limits);
}

std::unique_ptr<LimitStore> make_limit_store(const Config &config) {
    if (config.limits.store == "redis")
        return make_redis_limits(config);
    return make_memory_limits(config.limits);
}

} // namespace zelvora::server
