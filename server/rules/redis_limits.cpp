// The limits kept in Redis, shared by every instance of a deployment.
//
// Keys (under the configured prefix):
//   rate:<device>      sorted set of this minute's token times (ms), gone a minute after the last
//   sessions           sorted set of every running session, scored by when it lapses (ms)
//   sessions:<device>  the same for one device
// Each decision is one Lua script, so that two instances can't both take the last slot. A
// session's entry lapses unless its instance refreshes it: the sessions of an instance that
// died come free within the time-to-live. Times are Redis's own clock, the one all share.
//
// Fail safe: when Redis can't be reached or doesn't answer within half a second, every token
// call and session is refused with 503 and a reason (said once in the log); the keeper tries
// the connection again once a second and takes Redis back only when it answers, so that a
// dead or hung Redis costs a request no more than a look at a flag. A live Redis costs
// each token call and session start one round trip, on the thread that asks.

#include "rules/limit_store.h"

#include "rules/api.h"

#include <hiredis/hiredis.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zelvora::server {

using namespace std::chrono_literals;

namespace {

constexpr const char *kNow =
    "local t = redis.call('TIME') "
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) ";

// KEYS: rate:<device>. ARGV: tokens a minute, a unique member. 1: allowed.
const std::string kTokenScript = std::string(kNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - 60000)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then return 0 end
redis.call('ZADD', KEYS[1], now, ARGV[2])
redis.call('PEXPIRE', KEYS[1], 60000)
return 1)";

// KEYS: sessions, sessions:<device>. ARGV: total cap, per-device cap (0: none), member, ttl ms.
// 1: taken; 0: the total is full; -1: the device's share is full.
const std::string kAcquireScript = std::string(kNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then return 0 end
if tonumber(ARGV[2]) > 0 and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[2]) then return -1 end
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[4]), ARGV[3])
redis.call('ZADD', KEYS[2], now + tonumber(ARGV[4]), ARGV[3])
redis.call('PEXPIRE', KEYS[2], tonumber(ARGV[4]))
return 1)";

// KEYS: sessions, then sessions:<device> per session. ARGV: ttl ms, then the members.
const std::string kRefreshScript = std::string(kNow) + R"(
local lapse = now + tonumber(ARGV[1])
for i = 2, #KEYS do
  redis.call('ZADD', KEYS[1], lapse, ARGV[i])
  redis.call('ZADD', KEYS[i], lapse, ARGV[i])
  redis.call('PEXPIRE', KEYS[i], tonumber(ARGV[1]))
end
return 1)";

// KEYS: sessions, then sessions:<device> per session. ARGV: the members.
const std::string kReleaseScript = R"(
for i = 2, #KEYS do
  redis.call('ZREM', KEYS[1], ARGV[i - 1])
  redis.call('ZREM', KEYS[i], ARGV[i - 1])
end
return 1)";

std::string random_hex(int bytes) {
    std::vector<unsigned char> b(static_cast<std::size_t>(bytes));
    RAND_bytes(b.data(), bytes);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ReplyFree {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RedisLimits : public LimitStore {
public:
    explicit RedisLimits(const Config &c)
        : _limits(c.limits)
        , _redis(c.limits.redis)
        , _password(load_secret(c.limits.redis.password_env.c_str(), c.limits.redis.password_file))
        , _instance(random_hex(8)) {
        if (_redis.tls)
            throw std::runtime_error(
                "limits.redis.tls: this build's Redis client (hiredis 0.14) has no TLS; reach "
                "a remote Redis through a local TLS tunnel (stunnel, spiped) instead");
        if (_limits.session_ttl_seconds < 1)
            throw std::runtime_error("limits.session_ttl_seconds must be positive");
        std::lock_guard lock(_mutex);
        if (connect())
            log_line("INFO", "limits in Redis at " + where());
        _keeper = std::jthread([this](std::stop_token stop) { keep(stop); });
    }

    ~RedisLimits() override {
        _keeper.request_stop();
        _keeper_wake.notify_all();
        _keeper.join();
        if (_ctx)
            redisFree(_ctx);
    }

    LimitVerdict token(const std::string &device) override {
        const std::string member = _instance + "." + std::to_string(++_next);
        const std::string per_minute = std::to_string(_limits.tokens_per_device_per_minute);
        const Reply r =
            eval(kTokenScript, {_redis.key_prefix + "rate:" + device}, {per_minute, member});
        if (!r)
            return limits_unavailable();
        return r->integer == 1 ? LimitVerdict{} : too_many_tokens();
    }

    LimitVerdict acquire(const std::string &device, std::uint64_t *slot) override {
        const std::uint64_t id = ++_next;
        const std::string member = _instance + "." + std::to_string(id);
        const Reply r = eval(kAcquireScript, {sessions_key(), sessions_key(device)},
                             {std::to_string(_limits.max_concurrent_sessions),
                              std::to_string(_limits.max_sessions_per_device), member, ttl_ms()});
        if (!r)
            return limits_unavailable();
        if (r->integer == 0)
            return too_many_sessions();
        if (r->integer < 0)
            return too_many_device_sessions();
        std::lock_guard lock(_slots_mutex);
        _running.emplace(id, device);
        *slot = id;
        return {};
    }

    void release(std::uint64_t slot) override {
        {
            std::lock_guard lock(_slots_mutex);
            const auto it = _running.find(slot);
            if (it == _running.end())
                return;
            _ended.emplace_back(slot, it->second);
            _running.erase(it);
        }
        _keeper_wake.notify_all();
    }

private:
    std::string where() const { return _redis.host + ":" + std::to_string(_redis.port); }
    std::string sessions_key() const { return _redis.key_prefix + "sessions"; }
    std::string sessions_key(const std::string &device) const {
        return _redis.key_prefix + "sessions:" + device;
    }
    std::string ttl_ms() const { return std::to_string(_limits.session_ttl_seconds * 1000); }
    std::string member(std::uint64_t id) const { return _instance + "." + std::to_string(id); }

    // Under _mutex. True when connected (and authenticated).
    bool connect() {
        if (_ctx)
            return true;
        // A reply takes well under a millisecond; the bound is what one call may cost an I/O
        // thread when Redis hangs, once: the circuit is open after it.
        const timeval connect_timeout{0, 300L * 1000};
        const timeval io_timeout{0, 500L * 1000};
        redisContext *ctx =
            redisConnectWithTimeout(_redis.host.c_str(), _redis.port, connect_timeout);
        std::string fault;
        if (!ctx || ctx->err) {
            fault = ctx ? ctx->errstr : "no memory for a connection";
        } else {
            redisSetTimeout(ctx, io_timeout);
            if (!_password.empty()) {
                const char *argv[] = {"AUTH", _password.c_str()};
                const size_t lens[] = {4, _password.size()};
                const Reply r(static_cast<redisReply *>(redisCommandArgv(ctx, 2, argv, lens)));
                if (!r || r->type == REDIS_REPLY_ERROR)
                    fault = r ? "authentication refused" : ctx->errstr;
            }
            // A hung Redis still takes connections: only an answer says it is back.
            if (fault.empty()) {
                const Reply r(static_cast<redisReply *>(redisCommand(ctx, "PING")));
                if (!r)
                    fault = std::string("no answer (") + ctx->errstr + ")";
            }
        }
        if (!fault.empty()) {
            if (ctx)
                redisFree(ctx);
            down(fault);
            return false;
        }
        _ctx = ctx;
        _up = true;
        if (_said_down) {
            log_line("INFO", "limits store reachable again (Redis at " + where() + ")");
            _said_down = false;
        }
        return true;
    }

    // Under _mutex.
    void down(const std::string &fault) {
        if (_ctx) {
            redisFree(_ctx);
            _ctx = nullptr;
        }
        _up = false;
        _keeper_wake.notify_all(); // to reconnect from now on
        if (!_said_down)
            log_line("WARNING", "limits store unreachable (Redis at " + where() + ": " + fault +
                                    "): refusing new sessions until it is back");
        _said_down = true;
    }

    // Runs a script; null when Redis can't be reached or answered with an error.
    Reply eval(const std::string &script, const std::vector<std::string> &keys,
               const std::vector<std::string> &args) {
        std::vector<std::string> parts{"EVAL", script, std::to_string(keys.size())};
        parts.insert(parts.end(), keys.begin(), keys.end());
        parts.insert(parts.end(), args.begin(), args.end());
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const auto &p : parts) {
            argv.push_back(p.c_str());
            lens.push_back(p.size());
        }
        if (!_up) // the keeper reconnects; a request never waits for a connect
            return nullptr;
        std::lock_guard lock(_mutex);
        if (!_ctx)
            return nullptr;
        Reply r(static_cast<redisReply *>(
            redisCommandArgv(_ctx, static_cast<int>(argv.size()), argv.data(), lens.data())));
        if (!r) {
            down(_ctx->errstr);
            return nullptr;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            log_line("ERROR", std::string("limits store: Redis refused a script: ") +
                                  std::string(r->str, r->len));
            return nullptr;
        }
        return r;
    }

    // The keeper: reconnects once a second while Redis is away, releases ended sessions at
    // once, and refreshes the running ones' lapse times a few times per time-to-live (at
    // once after a reconnect: a restarted Redis has lost them).
    void keep(std::stop_token stop) {
        const auto every = std::chrono::milliseconds(_limits.session_ttl_seconds * 1000 / 3);
        auto next_refresh = std::chrono::steady_clock::now() + every;
        std::unique_lock lock(_slots_mutex);
        while (!stop.stop_requested()) {
            const bool up = _up;
            const auto now = std::chrono::steady_clock::now();
            const auto until = up ? next_refresh : std::min(next_refresh, now + 1s);
            _keeper_wake.wait_until(lock, stop, until,
                                    [&] { return _up != up || (up && !_ended.empty()); });
            if (stop.stop_requested())
                break;
            if (!_up) {
                lock.unlock();
                bool back = false;
                {
                    std::lock_guard connection(_mutex);
                    back = connect();
                }
                lock.lock();
                if (!back)
                    continue;
                next_refresh = std::chrono::steady_clock::now();
            }
            if (!_ended.empty()) {
                auto ended = std::move(_ended);
                _ended.clear();
                lock.unlock();
                const bool done = run_for(kReleaseScript, ended, false);
                lock.lock();
                if (!done) // Redis is away: they lapse there, or go once it is back
                    _ended.insert(_ended.end(), ended.begin(), ended.end());
            }
            if (std::chrono::steady_clock::now() >= next_refresh) {
                next_refresh = std::chrono::steady_clock::now() + every;
                std::vector<std::pair<std::uint64_t, std::string>> running(_running.begin(),
                                                                           _running.end());
                lock.unlock();
                run_for(kRefreshScript, running, true);
                lock.lock();
            }
        }
    }

    // The release or refresh script for a set of sessions, in batches.
    bool run_for(const std::string &script,
                 const std::vector<std::pair<std::uint64_t, std::string>> &sessions, bool refresh) {
        constexpr std::size_t kBatch = 200;
        for (std::size_t at = 0; at < sessions.size(); at += kBatch) {
            std::vector<std::string> keys{sessions_key()}, args;
            if (refresh)
                args.push_back(ttl_ms());
            for (std::size_t i = at; i < std::min(sessions.size(), at + kBatch); ++i) {
                keys.push_back(sessions_key(sessions[i].second));
                args.push_back(member(sessions[i].first));
            }
            if (!eval(script, keys, args))
                return false;
        }
        return true;
    }

    const Limits _limits;
    const Limits::Redis _redis;
    const std::string _password;
    const std::string _instance; // this instance's sessions' prefix in Redis
    std::atomic<std::uint64_t> _next{0};

    std::mutex _mutex; // the connection
    redisContext *_ctx = nullptr;
    bool _said_down = false;
    std::atomic<bool> _up{false};

    std::mutex _slots_mutex;                       // this instance's running and ended sessions
    std::map<std::uint64_t, std::string> _running; // slot -> device
    std::vector<std::pair<std::uint64_t, std::string>> _ended;
    std::condition_variable_any _keeper_wake;
    std::jthread _keeper;
};

} // namespace

std::unique_ptr<LimitStore> make_redis_limits(const Config &config) {
    return std::make_unique<RedisLimits>(config);
}

} // namespace zelvora::server
