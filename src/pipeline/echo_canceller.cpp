#include "pipeline/echo_canceller.h"

#include "pipeline/audio_mixer.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace zelvora {

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 160; // 10 ms: the canceller's step
// What the capture reports as the delay between the reference and the microphone; the
// canceller estimates the real one (delay-agnostic), this only starts it off.
constexpr int kReportedDelayMs = 50;

void fill(webrtc::AudioFrame &f, const std::int16_t *samples) {
    f.sample_rate_hz_ = kRate;
    f.num_channels_ = 1;
    f.samples_per_channel_ = kFrame;
    std::copy(samples, samples + kFrame, f.data_);
}

} // namespace

EchoCanceller::EchoCanceller()
    : _far(std::make_unique<SampleRing>(kRate)) // a second of room
    , _played(std::make_unique<webrtc::AudioFrame>())
    , _heard(std::make_unique<webrtc::AudioFrame>()) {
    webrtc::Config config;
    // The longer filter and the estimated delay: the two captures' delays aren't known.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    _apm.reset(webrtc::AudioProcessing::Create(config));
    if (!_apm)
        throw std::runtime_error("WebRTC audio processing could not be created");
    webrtc::EchoCancellation *aec = _apm->echo_cancellation();
    if (aec->Enable(true) != webrtc::AudioProcessing::kNoError ||
        aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
            webrtc::AudioProcessing::kNoError)
        throw std::runtime_error("WebRTC's echo canceller could not be enabled");
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::far(const QByteArray &block) {
    _far->push(reinterpret_cast<const std::int16_t *>(block.constData()),
               static_cast<std::size_t>(block.size()) / sizeof(std::int16_t));
}

QByteArray EchoCanceller::near(QByteArray block) {
    const std::size_t samples = static_cast<std::size_t>(block.size()) / sizeof(std::int16_t);
    auto *mic = reinterpret_cast<std::int16_t *>(block.data());
    std::int16_t reference[kFrame];
    for (std::size_t at = 0; at + kFrame <= samples; at += kFrame) {
        // Reference that hasn't arrived yet counts as silence.
        const std::size_t got = _far->pop(reference, kFrame);
        std::fill(reference + got, reference + kFrame, std::int16_t{0});
        fill(*_played, reference);
        _apm->ProcessReverseStream(_played.get());
        fill(*_heard, mic + at);
        _apm->set_stream_delay_ms(kReportedDelayMs);
        if (_apm->ProcessStream(_heard.get()) == webrtc::AudioProcessing::kNoError)
            std::memcpy(mic + at, _heard->data_, kFrame * sizeof(std::int16_t));
    }
    const std::size_t waiting = _far->size();
    if (waiting > kMaxLead)
        _far->drop(waiting - kMaxLead);
    return block;
}

} // namespace zelvora
