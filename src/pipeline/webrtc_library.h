#pragma once
// WebRTC's audio processing, loaded when a call first needs its echo canceller (see
// webrtc_library.cpp).

#include <string>

namespace zelvora {

// Why the library could not be loaded, in English for the log; empty once it is (and where it
// is linked). Loads it when nothing has yet.
std::string webrtc_load_error();

} // namespace zelvora
