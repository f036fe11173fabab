// Query tokens and the small request helpers of the service.

#include "rules/api.h"
#include "rules/tokens.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zelvora::server;

namespace {
std::chrono::system_clock::time_point g_now = std::chrono::system_clock::now();
std::chrono::system_clock::time_point fake_now() {
    return g_now;
}
} // namespace

TEST(Tokens, EveryRule) {
    TokenIssuer issuer("0123456789abcdef0123456789abcdef", std::chrono::seconds(60));
    issuer.now = fake_now;
    const std::string answer = issuer.issue("dev-1", TokenKind::Answer);
    const std::string stt = issuer.issue("dev-1", TokenKind::Transcription);
    std::string forged = answer;
    forged.back() = forged.back() == '0' ? '1' : '0';
    std::string other_kind = stt;
    other_kind.replace(3, 1, "a"); // "v1.t." -> "v1.a.": the signature no longer matches

    const struct {
        const char *name;
        std::string token, device;
        bool transcription_allowed;
        const char *reason; // null: accepted
    } cases[] = {
        {"answer token, answer endpoint", answer, "dev-1", false, nullptr},
        {"answer token, socket", answer, "dev-1", true, nullptr},
        {"transcription token, socket", stt, "dev-1", true, nullptr},
        {"transcription token, answer endpoint", stt, "dev-1", false,
         "transcription token cannot open this endpoint"},
        {"another device", answer, "dev-2", true, "query token belongs to another device"},
        {"forged signature", forged, "dev-1", true, "invalid query token"},
        {"kind changed", other_kind, "dev-1", false, "invalid query token"},
        {"missing", "", "dev-1", true, "missing query token"},
        {"malformed", "abc.def", "dev-1", true, "malformed query token"},
    };
    for (const auto &c : cases) {
        const TokenCheck check = issuer.check(c.token, c.device, c.transcription_allowed);
        EXPECT_EQ(check.ok, c.reason == nullptr) << c.name;
        if (c.reason) {
            EXPECT_EQ(check.reason, c.reason) << c.name;
        }
    }

    g_now += std::chrono::seconds(61);
    const TokenCheck expired = issuer.check(answer, "dev-1", false);
    EXPECT_FALSE(expired.ok);
    EXPECT_EQ(expired.reason, "query token expired");

    TokenIssuer other("another secret of enough length", std::chrono::seconds(60));
    EXPECT_EQ(other.check(other.issue("dev-1", TokenKind::Answer), "dev-1", false).ok, true);
    EXPECT_EQ(issuer.check(other.issue("dev-1", TokenKind::Answer), "dev-1", false).reason,
              "invalid query token");
}

TEST(RequestHelpers, QueryDecodingAndRateLimit) {
    const auto q = query_parameters("/ws/deepgram?language=en&deviceId=a%26b%23c&token=x%2By+z");
    EXPECT_EQ(target_path("/ws/deepgram?language=en"), "/ws/deepgram");
    EXPECT_EQ(q.at("language"), "en");
    EXPECT_EQ(q.at("deviceId"), "a&b#c");
    EXPECT_EQ(q.at("token"), "x+y+z"); // "+" stays: only percent escapes are decoded
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    const std::string odd = "nova 2/de&x=1~._-ü";
    EXPECT_EQ(percent_encode(odd), "nova%202%2Fde%26x%3D1~._-%C3%BC");
    EXPECT_EQ(percent_decode(percent_encode(odd)), odd);

    RateLimiter limiter(2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(limiter.allow("d", t0));
    EXPECT_TRUE(limiter.allow("d", t0));
    EXPECT_FALSE(limiter.allow("d", t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(limiter.allow("e", t0));
    EXPECT_TRUE(limiter.allow("d", t0 + std::chrono::seconds(61)));
}

// A stranger minting tokens for ever new identifiers must not grow the table for ever.
TEST(RequestHelpers, RateLimiterForgetsAndIsCapped) {
    using std::chrono::seconds;
    RateLimiter limiter(1, 3);
    const auto t0 = std::chrono::steady_clock::now();
    const struct {
        const char *device;
        seconds at;
        bool allowed;
        std::size_t devices; // remembered afterwards
    } steps[] = {
        {"a", seconds(0), true, 1},   {"b", seconds(1), true, 2}, {"c", seconds(2), true, 3},
        {"d", seconds(3), false, 3},  // full of devices inside their minute: refused
        {"a", seconds(30), false, 3}, // a known device still meets its own limit
        {"d", seconds(60), true, 3},  // a's minute is over: forgotten, room for d
        {"e", seconds(61), true, 3},  // full: a sweep first forgets b, whose minute is over
        {"b", seconds(62), true, 3},  // forgotten means a fresh start
        {"d", seconds(200), true, 1}, // everyone's minute is over: only d is remembered
    };
    for (const auto &s : steps) {
        EXPECT_EQ(limiter.allow(s.device, t0 + s.at), s.allowed)
            << s.device << " at " << s.at.count();
        EXPECT_EQ(limiter.devices(), s.devices) << s.device << " at " << s.at.count();
    }
}

// A rotation: new tokens are signed with the new secret, and tokens of the previous one are
// accepted for one token lifetime after it, even those an instance not yet rotated issues
// meanwhile; after that they are forged as far as the service can tell.
TEST(Tokens, APreviousSecretIsAcceptedForOneTokenLifetime) {
    g_now = std::chrono::system_clock::now();
    const std::string old_secret = "the secret before the rotation";
    TokenIssuer before(old_secret, std::chrono::seconds(60));
    TokenIssuer after("the secret after the rotation", std::chrono::seconds(60));
    before.now = after.now = fake_now;
    after.accept_previous(old_secret, g_now + std::chrono::seconds(60));

    const std::string old_token = before.issue("dev-1", TokenKind::Answer);
    const std::string new_token = after.issue("dev-1", TokenKind::Answer);
    EXPECT_TRUE(after.check(old_token, "dev-1", false).ok);
    EXPECT_TRUE(after.check(new_token, "dev-1", false).ok);
    EXPECT_EQ(before.check(new_token, "dev-1", false).reason, "invalid query token")
        << "new tokens carry the new secret";
    EXPECT_EQ(after.check(old_token, "dev-2", false).reason,
              "query token belongs to another device")
        << "an old token keeps every other rule";

    g_now += std::chrono::seconds(30);
    const std::string late = before.issue("dev-1", TokenKind::Answer); // valid until +90 s
    EXPECT_TRUE(after.check(late, "dev-1", false).ok);
    g_now += std::chrono::seconds(31);
    EXPECT_EQ(after.check(late, "dev-1", false).reason, "invalid query token");
    EXPECT_TRUE(after.check(after.issue("dev-1", TokenKind::Answer), "dev-1", false).ok);

    EXPECT_THROW(after.accept_previous("short", g_now), std::runtime_error);
}
