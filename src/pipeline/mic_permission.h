#pragma once
// The microphone permission probe: a verdict from the system where it gives one (macOS),
// "unavailable" (no verdict) elsewhere. The system's side is platform/microphone_permission.h.

#include <QString>

#include <chrono>

namespace zelvora {

class AVFoundationLayer;

// "authorized", "denied" or "unavailable". Never throws; may block up to 60 s on macOS.
QString ensure_microphone_permission();

// The macOS probe over a layer (the real one, or a test's fake). `wait` bounds the time the
// user has to answer.
QString probe_microphone_permission(AVFoundationLayer &layer,
                                    std::chrono::milliseconds wait = std::chrono::seconds(60));

// The fixed German message for a denied permission (119 characters, four lines).
QString get_permission_error_message();

} // namespace zelvora
