/*
 * Trims an engine's message, logs it and keeps the thread's first error, so clearing, loading and
 * reading must share one thread.
 */
#include "engines/engine_log.h"

#include "rules/api.h"

namespace zelvora::server {

namespace {
thread_local std::string first_error;
} // namespace

void engine_log(const char *engine, EngineLogLevel level, const char *text) {
    if (level == EngineLogLevel::Other || !text)
        return;
    std::string line(text);
    // "failed \n" becomes "failed"; a text of only spaces and newlines ends empty and is dropped.
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (line.empty())
        return;
    if (level == EngineLogLevel::Error && first_error.empty())
        first_error = line;
    log_line(level == EngineLogLevel::Error ? "ERROR" : "WARN", std::string(engine) + ": " + line);
}

void clear_engine_error() {
    first_error.clear();
}

std::string engine_error() {
    return first_error;
}

} // namespace zelvora::server
