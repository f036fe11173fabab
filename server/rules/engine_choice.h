#pragma once
// "auto" engines: chosen at start from what this machine has. A provider's key (its
// environment variable or key file) wins; then a model file that is there; then what Debian's
// packages give (pocketsphinx, espeak-ng); else none. The launchers (the program for its own
// service, scripts/backend) write "auto" and leave the choice here, so that a restart of the
// service picks up a model or a key that came since.

#include "rules/config.h"

#include <string>

namespace zelvora::server {

// Replaces every "auto" engine of `c` with the engine chosen. Returns one line for the log
// saying what was chosen and, where a local model is missing, which file would be used.
std::string choose_engines(Config &c);

} // namespace zelvora::server
