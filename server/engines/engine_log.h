#pragma once
// What an engine library (llama.cpp, whisper.cpp) says about itself: warnings and errors reach
// the service's log under the engine's name, and the calling thread's first error since the
// last clear_engine_error() is kept, the cause of a model refused (later ones only say that
// loading failed).

#include <string>

namespace zelvora::server {

enum class EngineLogLevel { Other, Warning, Error };

void engine_log(const char *engine, EngineLogLevel level, const char *text);
void clear_engine_error();
std::string engine_error(); // empty when none came

} // namespace zelvora::server
