#pragma once
// The access key of a user's own service: a secret in a file only that user can read, which
// the program sends with every request. Another user of the machine reaches the port but not
// the file, and is refused.

#include <string>

namespace zelvora::server {

// The key in `path` (trailing whitespace dropped). Throws std::runtime_error when the file
// can't be read, holds too short a key, or can be read by others than its owner.
std::string load_access_key(const std::string &path);

// Whether `given` is the key, compared in constant time.
bool access_key_matches(const std::string &key, const std::string &given);

} // namespace zelvora::server
