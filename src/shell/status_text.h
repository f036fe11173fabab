#pragma once
// The status line's words for what the worker is doing: "Ready", "Recording..." and
// "Thinking...", the program's own texts, in English in every language of the window.

#include "pipeline/worker_status.h"

#include <QString>

namespace zelvora {

QString status_text(WorkerStatus status);

} // namespace zelvora
