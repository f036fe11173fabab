#pragma once
// Query tokens: kind, expiry and a digest of the device identifier, signed with HMAC-SHA256
// under the service's secret. Opaque to the program.

#include <chrono>
#include <string>

namespace zelvora::server {

enum class TokenKind { Answer, Transcription };

struct TokenCheck {
    bool ok = false;
    std::string reason; // short, for the 401 body; never holds the token
};

class TokenIssuer {
public:
    TokenIssuer(std::string secret, std::chrono::seconds ttl);

    std::string issue(const std::string &device_id, TokenKind kind) const;

    // After a rotation: tokens signed with `previous` are still accepted until `until` (one
    // token lifetime after the rotation), so that none issued before it is cut short.
    void accept_previous(std::string previous, std::chrono::system_clock::time_point until);

    // Checks signature (constant-time), device, expiry and whether the token's kind may
    // open the endpoint: an answer token opens everything, a transcription token only the
    // speech-to-text socket.
    TokenCheck check(const std::string &token, const std::string &device_id,
                     bool transcription_allowed) const;

    // Tests and benchmarks move the clock.
    std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;

private:
    std::string mac(const std::string &payload) const { return mac(_secret, payload); }
    static std::string mac(const std::string &secret, const std::string &payload);
    std::string _secret;
    std::string _previous;
    std::chrono::system_clock::time_point _previous_until{};
    std::chrono::seconds _ttl;
};

// Reads the secret file, or creates it with 32 random bytes (hex) and mode 0600, whole or not
// at all. A file too short to be a secret (a write that failed before) is replaced, logged.
std::string load_or_create_token_secret(const std::string &file);

} // namespace zelvora::server
