// EchoCanceller for a build without WebRTC's audio processing (the Windows build, until its
// SDK has the library): it can't be made, and a call goes on without it, as when WebRTC's
// processing fails to start (CallSession logs the reason and hears the microphone as it is).

#include "pipeline/audio_mixer.h"
#include "pipeline/echo_canceller.h"

#include <stdexcept>

// Only named by the members that stay empty here; this build links no WebRTC.
namespace webrtc {
class AudioFrame {};
class AudioProcessing {};
} // namespace webrtc

namespace zelvora {

EchoCanceller::EchoCanceller() {
    throw std::runtime_error("this build has no echo cancellation (WebRTC's audio processing "
                             "is not part of it)");
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::far(const QByteArray &) {}

QByteArray EchoCanceller::near(const QByteArray &block) {
    return block;
}

QByteArray EchoCanceller::flush() {
    return {};
}

} // namespace zelvora
