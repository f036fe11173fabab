#include "pipeline/echo_canceller.h"

#include "core/logging.h"
#include "pipeline/audio_mixer.h"
#include "pipeline/webrtc_library.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelvora {

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = EchoDelay::kFrame;        // 10 ms: the canceller's step
constexpr std::size_t kPast = EchoDelay::kMaxFrames + 1; // reference frames kept to be late
const std::array<std::int16_t, kFrame> kSilence{};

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
    , _heard(std::make_unique<webrtc::AudioFrame>())
    , _far_past(kPast * kFrame, 0) {
    webrtc::Config config;
    // The regular filter: with the reference already fed as late as its echo, the extended
    // one (longer, slower to adapt) let the other side's first words through.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
    // The delay is found here and told to it: its own estimate takes seconds to settle, and
    // the other side's first question would be heard twice meanwhile.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    _apm.reset(webrtc::AudioProcessing::Create(config));
    if (!_apm) {
        const std::string why = webrtc_load_error();
        throw std::runtime_error(why.empty() ? "WebRTC audio processing could not be created"
                                             : why);
    }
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

void EchoCanceller::_take_far() {
    std::int16_t chunk[kFrame * 10];
    std::size_t got;
    while ((got = _far->pop(chunk, std::size(chunk))) > 0)
        _far_wait.insert(_far_wait.end(), chunk, chunk + got);
}

// Both sides' waiting frames from the next pair on, placed anew: after the pairing moved (a
// reference dropped or stood in for), the loudness history no longer lines up.
void EchoCanceller::_restart_delay() {
    _delay = EchoDelay();
    _far_fed = 0;
    _mic_fed = 0;
    _feed_delay();
}

void EchoCanceller::_feed_delay() {
    const std::optional<int> before = _delay.frames();
    for (; _far_fed + kFrame <= _far_wait.size(); _far_fed += kFrame)
        _delay.far(_far_wait.data() + _far_fed);
    for (; _mic_fed + kFrame <= _mic.size(); _mic_fed += kFrame)
        _delay.mic(_mic.data() + _mic_fed);
    if (_delay.frames() && _delay.frames() != before)
        qCDebug(lcWorker).noquote()
            << QStringLiteral("Echo heard %1 ms after it plays").arg(*_delay.frames() * 10);
}

QByteArray EchoCanceller::near(const QByteArray &block) {
    const auto *samples = reinterpret_cast<const std::int16_t *>(block.constData());
    const std::size_t count = static_cast<std::size_t>(block.size()) / sizeof(std::int16_t);
    _take_far();
    if (!_started) {
        // What played before the microphone started has no echo in it: the two start in step.
        _started = true;
        if (_far_wait.size() > count)
            _far_wait.erase(_far_wait.begin(),
                            _far_wait.end() - static_cast<std::ptrdiff_t>(count));
    }
    _mic.insert(_mic.end(), samples, samples + count);
    _feed_delay();
    QByteArray out = _process(false);
    if (_mic.size() < kFrame && _far_wait.size() > kMaxLead) {
        _far_wait.erase(_far_wait.begin(), _far_wait.end() - static_cast<std::ptrdiff_t>(kMaxLead));
        _restart_delay();
    }
    return out;
}

QByteArray EchoCanceller::flush() {
    _take_far();
    _feed_delay();
    QByteArray out = _process(true);
    // A rest shorter than a frame goes as it is.
    out.append(reinterpret_cast<const char *>(_mic.data()),
               static_cast<qsizetype>(_mic.size()) * qsizetype(sizeof(std::int16_t)));
    _mic.clear();
    return out;
}

QByteArray EchoCanceller::_process(bool all) {
    QByteArray out;
    std::size_t mic_done = 0;
    std::size_t far_done = 0;
    while (_mic.size() - mic_done >= kFrame) {
        const std::size_t waiting = _mic.size() - mic_done;
        if (_far_wait.size() - far_done < kFrame) {
            if (!all && waiting <= kMaxHold)
                break; // the reference for this frame is still on its way
            // None came (an idle output sends nothing): silence stands in, in its place, so
            // that the two stay in step; where the echo lies is found anew after the gap.
            _far_wait.resize(far_done + kFrame, std::int16_t{0});
            _feed_delay();
            _delay.forget();
        }
        // While the other side's first words are being placed, their echo waits for it.
        if (!all && !_delay.frames() && waiting <= kPlaceHold && _delay.may_echo_next())
            break;
        // The reference goes in as late as the microphone hears it: the canceller's own
        // delay handling settles too slowly for the other side's first words.
        const std::size_t slot = (_paired % kPast) * kFrame;
        std::copy_n(_far_wait.data() + far_done, kFrame, _far_past.begin() + slot);
        far_done += kFrame;
        const std::size_t lag = static_cast<std::size_t>(_delay.frames().value_or(0));
        if (_paired >= lag)
            fill(*_played, _far_past.data() + ((_paired - lag) % kPast) * kFrame);
        else
            fill(*_played, kSilence.data());
        ++_paired;
        _apm->ProcessReverseStream(_played.get());
        fill(*_heard, _mic.data() + mic_done);
        _apm->set_stream_delay_ms(0);
        const std::int16_t *cleaned =
            _apm->ProcessStream(_heard.get()) == webrtc::AudioProcessing::kNoError
                ? _heard->data_
                : _mic.data() + mic_done;
        out.append(reinterpret_cast<const char *>(cleaned),
                   qsizetype(kFrame) * qsizetype(sizeof(std::int16_t)));
        mic_done += kFrame;
        _delay.paired();
    }
    _mic.erase(_mic.begin(), _mic.begin() + static_cast<std::ptrdiff_t>(mic_done));
    _far_wait.erase(_far_wait.begin(), _far_wait.begin() + static_cast<std::ptrdiff_t>(far_done));
    _mic_fed -= mic_done;
    _far_fed -= far_done;
    return out;
}

} // namespace zelvora
