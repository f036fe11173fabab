#include "pipeline/echo_delay.h"

#include "pipeline/sound_level.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace zelvora {

namespace {

using Complex = std::complex<float>;

// The delay is placed from the newest frames (up to 1 s) with this much of the other side's
// speech in them (200 ms); at the start of a call 500 ms will do. Once placed it is checked
// every half second, else every tenth.
constexpr std::size_t kWindow = 100;
constexpr std::size_t kShortest = 50;
constexpr int kSpokenFrames = 20;
constexpr std::size_t kSearching = 10;
constexpr std::size_t kChecking = 50;

// In-place radix-2 FFT; `inverse` without the 1/n.
void fft(std::vector<Complex> &a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
        // The twiddle in double: a float one drifts over thousands of steps.
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k];
                const Complex v = a[i + k + len / 2] * Complex(w);
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

} // namespace

std::vector<float> EchoDelay::correlation(const std::vector<float> &far,
                                          const std::vector<float> &mic, std::size_t max_lag) {
    std::size_t n = 1;
    while (n < std::max(far.size(), mic.size()) + 1)
        n <<= 1;
    // Both sides in one transform (one as the real part, the other as the imaginary), taken
    // apart by the symmetry of a real signal's spectrum.
    std::vector<Complex> z(n);
    for (std::size_t i = 0; i < far.size(); ++i)
        z[i].real(far[i]);
    for (std::size_t i = 0; i < mic.size(); ++i)
        z[i].imag(mic[i]);
    fft(z, false);
    // Each frequency weighs the same (the phase transform): the echo's delay shows as one
    // sharp peak whatever the voices' spectra, and the user's voice, unrelated to what was
    // played, spreads evenly over every lag.
    std::vector<Complex> a(n);
    for (std::size_t k = 0; k < n; ++k) {
        const Complex mirror = std::conj(z[(n - k) % n]);
        const Complex f = (z[k] + mirror) * 0.5f;
        const Complex m = (z[k] - mirror) * Complex(0.0f, -0.5f);
        const Complex c = std::conj(f) * m;
        const float magnitude = std::abs(c);
        a[k] = magnitude > 1e-6f ? c / magnitude : Complex{};
    }
    fft(a, true);
    const std::size_t lags = std::min(max_lag, mic.size() > far.size() ? mic.size() - 1 : 0) + 1;
    std::vector<float> r(lags);
    double sum = 0.0;
    for (std::size_t lag = 0; lag < lags; ++lag) {
        r[lag] = a[lag].real();
        sum += double(r[lag]) * r[lag];
    }
    const double spread = std::sqrt(sum / double(lags));
    for (float &v : r)
        v = spread > 0.0 ? float(v / spread) : 0.0f;
    return r;
}

EchoDelay::Frame EchoDelay::_frame(const std::int16_t *samples) {
    Frame f;
    for (std::size_t i = 0; i < kFrame / kDecimate; ++i) { // each four averaged
        float sum = 0.0f;
        for (std::size_t j = 0; j < kDecimate; ++j)
            sum += float(samples[kDecimate * i + j]);
        f.samples[i] = sum / float(kDecimate);
    }
    return f;
}

void EchoDelay::far(const std::int16_t *frame) {
    _far.push_back(_frame(frame));
    _far.back().level = float(rms(frame, kFrame));
    if (_far.size() > kKeep) {
        _far.pop_front();
        ++_far_first;
    }
}

void EchoDelay::mic(const std::int16_t *frame) {
    _mic.push_back(_frame(frame));
    if (_mic.size() > kKeep) {
        _mic.pop_front();
        ++_mic_first;
    }
    if (++_mic_since >= (_frames ? kChecking : kSearching)) {
        _mic_since = 0;
        _estimate();
    }
}

bool EchoDelay::may_echo_next() const {
    const std::size_t index = _paired;
    const std::size_t from = index > std::size_t(kMaxFrames) ? index - kMaxFrames : 0;
    for (std::size_t i = std::max(from, _far_first); i <= index && i < _far_first + _far.size();
         ++i)
        if (_far[i - _far_first].level > kSpeechRms)
            return true;
    return false;
}

// The newest frames the other side has, against the microphone's frames of the same span and
// `kMaxFrames` further.
void EchoDelay::_estimate() {
    const std::size_t far_end = _far_first + _far.size();
    const std::size_t mic_end = _mic_first + _mic.size();
    if (mic_end < std::size_t(kMaxFrames))
        return;
    const std::size_t end = std::min(far_end, mic_end - kMaxFrames);
    const std::size_t first = std::max(_far_first, _mic_first);
    if (end < first + kShortest)
        return;
    const std::size_t begin = end - std::min(kWindow, end - first);
    int spoken = 0;
    for (std::size_t i = begin; i < end; ++i)
        spoken += _far[i - _far_first].level > kSpeechRms ? 1 : 0;
    if (spoken < kSpokenFrames)
        return;
    constexpr std::size_t per_frame = kFrame / kDecimate;
    std::vector<float> far, mic;
    far.reserve((end - begin) * per_frame);
    mic.reserve((end - begin + kMaxFrames) * per_frame);
    for (std::size_t i = begin; i < end; ++i)
        far.insert(far.end(), _far[i - _far_first].samples,
                   _far[i - _far_first].samples + per_frame);
    for (std::size_t i = begin; i < end + kMaxFrames; ++i)
        mic.insert(mic.end(), _mic[i - _mic_first].samples,
                   _mic[i - _mic_first].samples + per_frame);
    const std::vector<float> r = correlation(far, mic, kMaxFrames * per_frame);
    const auto best = std::max_element(r.begin(), r.end());
    // Frames, rounded down: the reference a little early is still within the canceller's
    // filter; a little late, the echo's start would come before it.
    const int lag = int(std::size_t(best - r.begin()) / per_frame);
    const bool agrees = _candidate && std::abs(*_candidate - lag) <= 1;
    _candidate = *best >= kProminent ? std::optional<int>(lag) : std::nullopt;
    if (!_candidate || !agrees || lag == _frames)
        return;
    // A placed delay holds against a chance peak elsewhere (two voices alike line up for a
    // while); the room or the output changing moves it clearly.
    if (_frames) {
        const auto from = r.begin() + std::ptrdiff_t(std::size_t(*_frames) * per_frame);
        const float held = *std::max_element(from, std::min(from + per_frame, r.end()));
        if (*best < kClearlyBetter * held)
            return;
    }
    _frames = lag;
}

} // namespace zelvora
