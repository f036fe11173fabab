#pragma once
// Where a stream's utterances begin and end: WebRTC's voice activity detector on each 10 ms
// frame, and a cutter that turns its flags into utterances with a little audio before each
// (so the first sound isn't cut) and a pause after it.

#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace zelvora::server {

// One 10 ms frame of 16 kHz mono at a time.
class VoiceActivity {
public:
    static constexpr int kFrameSamples = 160;
    VoiceActivity(); // throws std::runtime_error when the detector can't be set up
    ~VoiceActivity();
    bool voiced(const int16_t *frame);

private:
    std::unique_ptr<webrtc::AudioProcessing> _apm;
};

class UtteranceCutter {
public:
    enum class Event { None, Started, Ended };
    static constexpr int kStartFrames = 3; // 30 ms of voice in a row start an utterance
    static constexpr int kEndFrames = 60;  // 600 ms without voice end it
    static constexpr int kLeadFrames = 30; // audio kept from before the start: 300 ms

    // Takes the next frame and its flag; returns what changed with it.
    Event frame(const int16_t *samples, bool voiced);
    bool speaking() const { return _speaking; }
    // The current utterance's audio: its lead, then every frame since its start (after its
    // end, until the next start: the whole utterance, its pause included).
    const std::vector<int16_t> &utterance() const { return _utterance; }
    void clear_utterance() { _utterance.clear(); }

private:
    bool _speaking = false;
    int _voiced_run = 0, _quiet_run = 0;
    std::vector<int16_t> _lead; // the last kLeadFrames frames while quiet
    std::vector<int16_t> _utterance;
};

} // namespace zelvora::server
