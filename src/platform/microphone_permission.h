#pragma once
// The system's microphone authorisation, where the system keeps one (macOS's AVFoundation).

#include "platform/avfoundation.h"

#include <memory>

namespace zelvora {

// The layer to ask; null where the system gives no verdict (Linux, Windows).
std::unique_ptr<AVFoundationLayer> make_microphone_authorization();

// Whether the system keeps a microphone permission of its own (macOS): there a capture that
// fails while no verdict could be had is most likely the permission's refusal, and the user
// is told where to grant it.
bool system_keeps_microphone_permission();

} // namespace zelvora
