#pragma once
// How loud a stretch of 16 kHz mono s16 sound is, and whether that is speech: what the turn
// watch and the echo canceller both ask of the other side's sound.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zelvora {

// Above this RMS (about -42 dBFS) sound is speech: a call's far end arrives digitally, so its
// pauses are near silence.
inline constexpr double kSpeechRms = 260.0;

inline double rms(const std::int16_t *samples, std::size_t count) {
    if (count == 0)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return std::sqrt(sum / double(count));
}

} // namespace zelvora
