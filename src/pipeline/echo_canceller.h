#pragma once
// EchoCanceller: without a headset the microphone hears the speakers, so the other side of a
// call would be heard twice. WebRTC's echo canceller takes what the computer plays (the system
// sound) as its reference and removes it from the microphone. The two captures deliver on
// their own threads and phases, so each side's samples wait for the other's: the microphone's
// 10 ms frames are processed as the reference for the same span arrives, its frame first.
// Pairing by count keeps the two in step; a reference that never comes (no sound playing
// device, a stalled capture) is taken as silence after a while. How much later the microphone
// hears what was played (the output's latency, the room) is found from the two sides'
// sound; while the other side's first words are still being placed, the microphone's sound
// waits for it (a little), so that their first words are taken out too.

#include "pipeline/echo_delay.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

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
    // The microphone's thread: `block` joins what waits; returns what is ready of it, without
    // the echo (empty while the reference for it hasn't come).
    QByteArray near(const QByteArray &block);
    // After the microphone has stopped: what still waits, the missing reference as silence.
    QByteArray flush();

    // How long the microphone's sound waits for its reference before silence stands in.
    static constexpr std::size_t kMaxHold = 4800; // 300 ms
    // How long it waits for the delay to be found once the other side speaks.
    static constexpr std::size_t kPlaceHold = 16000; // 1 s
    // Reference waiting beyond this with no microphone sound to pair has run ahead (the
    // microphone stalled): the oldest goes, so the reference can't fall behind its echo.
    static constexpr std::size_t kMaxLead = 4800;

private:
    // Processes the waiting microphone frames that have their reference (all of them when
    // `all`); returns them.
    QByteArray _process(bool all);
    void _take_far();
    void _feed_delay();
    void _restart_delay();

    std::unique_ptr<SampleRing> _far;
    // The microphone's thread alone: the canceller, its two frames (large; made once) and the
    // microphone's samples that wait.
    std::unique_ptr<webrtc::AudioProcessing> _apm;
    std::unique_ptr<webrtc::AudioFrame> _played;
    std::unique_ptr<webrtc::AudioFrame> _heard;
    std::vector<std::int16_t> _mic;
    std::vector<std::int16_t> _far_wait; // the reference taken from the ring, not yet paired
    std::size_t _mic_fed = 0;            // samples of each handed to `_delay`
    std::size_t _far_fed = 0;
    EchoDelay _delay;
    std::vector<std::int16_t> _far_past; // the newest paired reference frames, by pair
    std::size_t _paired = 0;             // frames processed
    bool _started = false;
};

} // namespace zelvora
