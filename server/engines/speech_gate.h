#pragma once
// What of a stream is worth handing to whisper, and what of whisper's text is no speech.
// Whisper trained on subtitled video writes the lines of silent stretches ("Vielen Dank.",
// subtitle credits) over silence, noise or a click; an utterance without enough sound above
// the room's noise is never decoded, and a stock line over little sound is dropped.

#include <cstdint>
#include <string>
#include <vector>

namespace zelvora::server {

// The room's noise, followed on the frames the voice detector calls quiet, and how much of
// an utterance stands above it.
class SoundFloor {
public:
    static constexpr int kFrameSamples = 160; // 10 ms of 16 kHz
    // Nothing under -50 dBFS counts as sound, whatever the room: a near-silent stream's
    // floor tells nothing.
    static constexpr double kQuietest = 100.0;
    // Sound stands 10 dB above the noise.
    static constexpr double kAboveNoise = 3.0;

    // A frame without voice: the floor follows it slowly.
    void quiet_frame(const int16_t *frame);
    // The milliseconds of `audio` whose frames stand above the floor.
    int sound_ms(const std::vector<int16_t> &audio) const;
    double noise() const { return _noise; }

private:
    double _noise = 0.0; // RMS of the quiet frames, averaged
};

// Less sound than this is a click, a knock or a breath, not a word (the shortest words have
// twice as much).
constexpr int kShortestSoundMs = 120;
// Under this much sound an utterance is "little sound": too little for the stock lines whisper
// writes over silence to be what was said.
constexpr int kLittleSoundMs = 500;

// Whisper's segment probability of no speech from which a segment over little sound is
// dropped, and the lower one from which a stock line is.
constexpr float kNoSpeech = 0.6f;
constexpr float kStockLineNoSpeech = 0.3f;

// Why a decoded text is not kept: empty when it is.
std::string unheard_because(const std::string &text, float no_speech_prob, int sound_ms);

// The lines whisper writes over silence: subtitle credits (never said to this program) and
// stock closing lines (said, but not over little sound). Case and punctuation don't matter.
bool is_subtitle_credit(const std::string &text);
bool is_stock_line(const std::string &text);

} // namespace zelvora::server
