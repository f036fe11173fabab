#pragma once
// EchoDelay: how many 10 ms frames after it was played the microphone hears it. Found from
// the two sides' sound itself (a cross-correlation with phase weighting), not from their
// loudness: while the user talks over the other side, the microphone's loudness is the user's
// and follows the speakers' not at all, but the speakers' waveform is still in it, a little
// later and quieter, and still lines up with what was played.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace zelvora {

class EchoDelay {
public:
    static constexpr int kMaxFrames = 40;      // 400 ms
    static constexpr std::size_t kFrame = 160; // 10 ms of 16 kHz

    // Frames of 16 kHz mono s16 (kFrame samples), in order, from the start; either side may
    // be ahead. The same index on both sides is the same span.
    void far(const std::int16_t *frame);
    void mic(const std::int16_t *frame);
    std::optional<int> frames() const { return _frames; }
    // The next microphone frame is processed.
    void paired() { ++_paired; }
    // The two sides' step changed (a gap in the reference): the delay is found anew.
    void forget() { _frames.reset(); }
    // Whether the other side spoke in the frames that may echo in the next microphone frame.
    bool may_echo_next() const;

    // How well `mic` holds `far` at each lag (in samples of `mic`, 0 up to `max_lag`), in
    // multiples of the correlation's RMS over those lags: the echo's lag stands out, chance
    // doesn't. Both at 4 kHz; exposed for its tests.
    static std::vector<float> correlation(const std::vector<float> &far,
                                          const std::vector<float> &mic, std::size_t max_lag);
    // A peak this many times the RMS is the echo, not chance; and a placed delay moves only
    // to a lag that stands out this many times more than it.
    static constexpr double kProminent = 8.0;
    static constexpr double kClearlyBetter = 1.5;

private:
    void _estimate();

    static constexpr std::size_t kDecimate = 4; // 16 kHz to 4 kHz
    static constexpr std::size_t kKeep = 300;   // frames of each side kept (3 s)
    struct Frame {
        float samples[kFrame / kDecimate]; // at 4 kHz: placing the echo needs no more
        float level = 0.0f;                // RMS at 16 kHz (the other side's alone)
    };
    static Frame _frame(const std::int16_t *samples);

    std::deque<Frame> _far, _mic;
    std::size_t _far_first = 0, _mic_first = 0; // the index of each deque's first frame
    std::size_t _mic_since = 0;                 // microphone frames since the last estimate
    std::size_t _paired = 0;                    // microphone frames processed
    std::optional<int> _frames;
    std::optional<int> _candidate; // the last estimate's lag: two in a row place the delay
};

} // namespace zelvora
