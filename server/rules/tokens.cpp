/*
 * Signs and checks query tokens, and loads or creates a token secret. A token carries its kind,
 * its expiry and a digest of its device under an HMAC, so check works from the token, the secrets
 * and the clock, without a record of issued tokens. issue and check have to agree on the order of
 * the fields. A new secret is written whole under a temporary name before it takes its place.
 */
#include "rules/tokens.h"

#include "rules/api.h"
#include "rules/config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zelvora::server {

namespace {

// The high half of a byte comes first: 0xaf becomes "af". The digits never include a dot, which
// lets check split a token at its dots.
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
    // Only the first 12 of the 32 bytes go in, as 24 digits, so the token stays shorter and
    // doesn't spell out the device id.
    return hex(d, 12);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        // At the last part p is npos, and the huge count makes substr take the rest. Empty parts
        // are kept: "a..b" gives three.
        parts.push_back(s.substr(start, p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

bool equal_constant_time(const std::string &a, const std::string &b) {
    // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both. Its time
    // doesn't tell where the contents differ.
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
    // An empty previous secret is let through and switches the old signature off in check; a short
    // one throws before anything is stored.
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
    // With the clock at 1000 s and a ttl of 60 s an answer token begins "v1.a.1060."; then come 16
    // digits of nonce, 24 of device digest and 64 of HMAC, six parts in all.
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
    // The signature covers everything before the last dot. Six parts mean that a dot was found, so
    // last_dot isn't npos here.
    const std::string payload = token.substr(0, last_dot);
    const bool signed_now = equal_constant_time(mac(payload), parts[5]);
    // The previous secret is tried only when the current one fails, and only before its deadline,
    // so tokens signed with it keep working until then unless they expire first.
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
    // The expiry second itself is too late: an expiry of 1060 passes at 1059 and is refused at
    // 1060.
    if (now_s >= expiry)
        return {false, "query token expired"};
    if (parts[1] == "t" && !transcription_allowed)
        return {false, "transcription token cannot open this endpoint"};
    return {true, {}};
}

namespace {

// Writes `text` to a new file beside `file` (mode 0600), flushed to the disk, then puts it in
// place: over `file` when `replace`, else only where no file is (another instance starting at
// the same moment keeps the secret it wrote). So `file` holds the whole text or is as it was:
// a full disk leaves no empty secret behind. False when another file came first; throws when
// the text can't be written.
bool write_whole(const std::string &file, const std::string &text, bool replace) {
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw std::runtime_error(file + ": " + std::generic_category().message(errno));
    std::size_t written = 0;
    int failure = 0;
    if (::fchmod(fd, 0600) != 0)
        failure = errno;
    while (!failure && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as a full disk, or the loop might never end.
        if (n <= 0)
            failure = n < 0 ? errno : ENOSPC;
        else
            written += static_cast<std::size_t>(n);
    }
    // The bytes have to reach the disk before the name does, or a crash could leave the final name
    // on an incomplete file.
    if (!failure && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && !failure)
        failure = errno;
    bool placed = false;
    if (!failure) {
        if (replace)
            placed = ::rename(temporary.c_str(), file.c_str()) == 0;
        else
            placed = ::link(temporary.c_str(), file.c_str()) == 0;
        // With link, an existing file is no failure but makes the function return false. errno is
        // read here, before unlink can change it.
        if (!placed && !(errno == EEXIST && !replace))
            failure = errno;
    }
    // A successful rename has used up the temporary name; after link it is a second name for the
    // same file, and after a failure a leftover.
    if (!placed || !replace)
        ::unlink(temporary.c_str());
    if (failure)
        throw std::runtime_error(file + ": cannot be written (" +
                                 std::generic_category().message(failure) + ")");
    if (!placed)
        return false;
    // The new name itself reaches the disk with its folder.
    const std::string folder =
        file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The shortest secret a TokenIssuer takes.
constexpr std::size_t kShortestSecret = 16;

} // namespace

std::string load_or_create_token_secret(const std::string &file) {
    // A non-empty variable wins over the file. Its length isn't tested here; TokenIssuer's
    // constructor refuses fewer than 16 characters.
    if (const char *given = std::getenv("ZELVORA_TOKEN_SECRET"); given && *given)
        return given;
    const bool exists = ::access(file.c_str(), F_OK) == 0;
    if (exists && ::access(file.c_str(), R_OK) != 0)
        throw std::runtime_error(file + ": " + std::generic_category().message(errno));
    std::string secret = exists ? load_secret("ZELVORA_TOKEN_SECRET", file) : std::string();
    if (secret.size() >= kShortestSecret)
        return secret;
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for the token secret");
    std::string fresh = hex(bytes, sizeof bytes);
    // An empty or short file is no secret anyone signs with: one whose writing failed (the
    // disk was full). It is replaced.
    if (exists)
        log_line("WARNING", file + ": the token secret file holds " +
                                std::to_string(secret.size()) +
                                " characters, too few to be a secret; a new one replaces it");
    // False comes only when there was no file at the check above and another start has linked its
    // own since; a short file is renamed over instead.
    if (write_whole(file, fresh + "\n", exists))
        return fresh;
    // Another start created it first: its secret is the one.
    secret = load_secret("ZELVORA_TOKEN_SECRET", file);
    if (secret.size() < kShortestSecret)
        throw std::runtime_error(file + ": the token secret can't be read");
    return secret;
}

} // namespace zelvora::server
