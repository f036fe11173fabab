/*
 * Reads the access key from a file at start and compares it with what a request presents; a caller
 * that gets a key back knows it has at least 32 bytes.
 */
#include "rules/access_key.h"

#include "rules/config.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <stdexcept>

namespace zelvora::server {

std::string load_access_key(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(path + ": the access key cannot be read");
    // 077 covers the group and other bits: 0600 passes, 0640 leaves 040 and throws.
    if ((st.st_mode & 077) != 0)
        throw std::runtime_error(path + ": the access key can be read by other users (it must "
                                        "be readable by its owner only: chmod 600)");
    std::string key = load_secret("", path);
    if (key.size() < 32)
        throw std::runtime_error(path + ": the access key is missing or shorter than 32 "
                                        "characters");
    return key;
}

bool access_key_matches(const std::string &key, const std::string &given) {
    // Sizes first, as CRYPTO_memcmp reads key.size() bytes of both.
    return !key.empty() && key.size() == given.size() &&
           CRYPTO_memcmp(key.data(), given.data(), key.size()) == 0;
}

} // namespace zelvora::server
