#pragma once
// EchoCanceller: without a headset the microphone hears the speakers, so the other side of a
// call would be heard twice. WebRTC's echo canceller takes what the computer plays (the system
// sound) as its reference and removes it from the microphone. The system sound waits in a
// ring for the microphone's blocks: each microphone block takes the same span of it, 10 ms at
// a time, reference first. Delays between the two captures are estimated by the canceller.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
} // namespace webrtc

namespace zelvora {

class SampleRing;

class EchoCanceller {
public:
    // 16 kHz mono s16. Throws with the reason when WebRTC's processing can't be set up.
    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller &) = delete;
    EchoCanceller &operator=(const EchoCanceller &) = delete;

    // The system sound's thread: a block of what the computer played.
    void far(const QByteArray &block);
    // The microphone's thread: `block` without the echo of what was played. Only complete
    // 10 ms frames are processed; a shorter rest (the capture's tail) goes as it is.
    QByteArray near(QByteArray block);

    // Reference waiting after a microphone block beyond this (100 ms) is dropped, oldest
    // first: the reference must not fall behind the echo it explains.
    static constexpr std::size_t kMaxLead = 1600;

private:
    std::unique_ptr<SampleRing> _far;
    // The microphone's thread alone: the canceller and its two frames (large; made once).
    std::unique_ptr<webrtc::AudioProcessing> _apm;
    std::unique_ptr<webrtc::AudioFrame> _played;
    std::unique_ptr<webrtc::AudioFrame> _heard;
};

} // namespace zelvora
