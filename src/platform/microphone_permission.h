#pragma once
// The system's microphone authorisation, where the system keeps one (macOS's AVFoundation).

#include "platform/avfoundation.h"

#include <memory>

namespace zelvora {

// The layer to ask; null where the system gives no verdict (Linux, Windows).
std::unique_ptr<AVFoundationLayer> make_microphone_authorization();

} // namespace zelvora
