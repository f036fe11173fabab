#include "rules/engine_contract.h"

#include <atomic>

namespace zelvora::server {

namespace {
std::atomic<bool> stopping{false}; // once set, never cleared: the process is ending
} // namespace

std::string without_secret(std::string text, const std::string &secret) {
    if (secret.empty())
        return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

void stop_engine_work() {
    stopping = true;
}

bool engine_work_stopping() {
    return stopping;
}

} // namespace zelvora::server
