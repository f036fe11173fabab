#include "tokens.h"

#include "config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace zelvora::server {

namespace {

std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string device_digest(const std::string &device_id) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(device_id.data()), device_id.size(), d);
    return hex(d, 12);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

bool equal_constant_time(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

TokenIssuer::TokenIssuer(std::string secret, std::chrono::seconds ttl)
    : _secret(std::move(secret))
    , _ttl(ttl) {
    if (_secret.size() < 16)
        throw std::runtime_error("the token secret is shorter than 16 characters");
}

void TokenIssuer::accept_previous(std::string previous,
                                  std::chrono::system_clock::time_point until) {
    if (!previous.empty() && previous.size() < 16)
        throw std::runtime_error("the previous token secret is shorter than 16 characters");
    _previous = std::move(previous);
    _previous_until = until;
}

std::string TokenIssuer::mac(const std::string &secret, const std::string &payload) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char *>(payload.data()), payload.size(), out, &len);
    return hex(out, len);
}

std::string TokenIssuer::issue(const std::string &device_id, TokenKind kind) const {
    unsigned char nonce[8];
    RAND_bytes(nonce, sizeof nonce);
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>((now() + _ttl).time_since_epoch()).count();
    const std::string payload = std::string("v1.") + (kind == TokenKind::Answer ? "a" : "t") + "." +
                                std::to_string(expiry) + "." + hex(nonce, sizeof nonce) + "." +
                                device_digest(device_id);
    return payload + "." + mac(payload);
}

TokenCheck TokenIssuer::check(const std::string &token, const std::string &device_id,
                              bool transcription_allowed) const {
    if (token.empty())
        return {false, "missing query token"};
    const size_t last_dot = token.rfind('.');
    const std::vector<std::string> parts = split(token, '.');
    if (parts.size() != 6 || parts[0] != "v1" || (parts[1] != "a" && parts[1] != "t"))
        return {false, "malformed query token"};
    const std::string payload = token.substr(0, last_dot);
    const bool signed_now = equal_constant_time(mac(payload), parts[5]);
    const bool signed_before = !signed_now && !_previous.empty() && now() < _previous_until &&
                               equal_constant_time(mac(_previous, payload), parts[5]);
    if (!signed_now && !signed_before)
        return {false, "invalid query token"};
    if (!equal_constant_time(device_digest(device_id), parts[4]))
        return {false, "query token belongs to another device"};
    long long expiry = 0;
    try {
        expiry = std::stoll(parts[2]);
    } catch (...) {
        return {false, "malformed query token"};
    }
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    if (now_s >= expiry)
        return {false, "query token expired"};
    if (parts[1] == "t" && !transcription_allowed)
        return {false, "transcription token cannot open this endpoint"};
    return {true, {}};
}

std::string load_or_create_token_secret(const std::string &file) {
    std::string secret = load_secret("ZELVORA_TOKEN_SECRET", file);
    if (!secret.empty())
        return secret;
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for the token secret");
    secret = hex(bytes, sizeof bytes);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error(file + ": " + std::strerror(errno));
    const std::string line = secret + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error(file + ": cannot be written");
    return secret;
}

} // namespace zelvora::server
