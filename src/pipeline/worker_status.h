#pragma once
// WorkerStatus: what the worker is doing, as its status_changed signal says it. The window
// puts it into its words (shell/status_text.h); the pipeline never spells them.

namespace zelvora {

enum class WorkerStatus {
    ready,     // nothing recorded or answered now
    recording, // a session records (a call's answers come meanwhile)
    thinking,  // the recording has stopped, or an answer has begun
};

} // namespace zelvora
