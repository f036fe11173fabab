#pragma once
// Where the per-device token rate and the concurrent-session counts are kept: in this
// instance's memory, or in Redis so that they hold across every instance of a deployment.

#include "rules/config.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zelvora::server {

// What a limit decided. Refused and unavailable carry the status and reason for the program.
struct LimitVerdict {
    bool ok = true;
    int status = 200;
    std::string reason;
};

class LimitStore {
public:
    virtual ~LimitStore() = default;
    // One more query token for `device` within the last minute.
    virtual LimitVerdict token(const std::string &device) = 0;
    // A slot for one session (a speech-to-text socket or an answer stream) of `device`; on
    // success `*slot` names it for release().
    virtual LimitVerdict acquire(const std::string &device, std::uint64_t *slot) = 0;
    // The session has ended. Never blocks.
    virtual void release(std::uint64_t slot) = 0;
};

// The store the configuration names ("memory" unless limits.store says "redis").
std::unique_ptr<LimitStore> make_limit_store(const Config &config);

std::unique_ptr<LimitStore> make_memory_limits(const Limits &limits);
// Throws std::runtime_error when the configuration can't work (never for an unreachable
// Redis: that is said in the log and refuses sessions until it is back).
std::unique_ptr<LimitStore> make_redis_limits(const Config &config);

// The refusals, as the program sees them.
LimitVerdict too_many_tokens();
LimitVerdict too_many_sessions();
LimitVerdict too_many_device_sessions();
LimitVerdict limits_unavailable();

// Holds a slot for a scope.
class SlotHold {
public:
    SlotHold(LimitStore &store, std::uint64_t slot)
        : _store(store)
        , _slot(slot) {}
    ~SlotHold() { _store.release(_slot); }
    SlotHold(const SlotHold &) = delete;
    SlotHold &operator=(const SlotHold &) = delete;

private:
    LimitStore &_store;
    std::uint64_t _slot;
};

} // namespace zelvora::server
