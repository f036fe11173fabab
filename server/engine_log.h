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

// The service is shutting down: a decode or a generation under way stops at its next step
// (the engines' abort callbacks ask), so that the exit keeps its bound.
void stop_engine_work();
bool engine_work_stopping();

} // namespace zelvora::server
