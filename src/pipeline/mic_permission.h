#pragma once
// The microphone permission probe: a verdict from the system where it gives one (macOS),
// "unavailable" (no verdict) elsewhere.

#include <QString>

namespace zelvora {

// "authorized", "denied" or "unavailable". Never throws; may block up to 60 s on macOS.
QString ensure_microphone_permission();

// The fixed German message for a denied permission (119 characters, four lines).
QString get_permission_error_message();

} // namespace zelvora
