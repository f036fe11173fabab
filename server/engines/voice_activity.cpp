/*
 * Flags 10 ms frames as voiced or not, and cuts a stream into utterances from those flags. The
 * cutter keeps counts of voiced and quiet frames in a row, of which one is always 0. It must see
 * the frames in order, without gaps.
 */
#include "engines/voice_activity.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>

namespace zelvora::server {

VoiceActivity::VoiceActivity()
    : _apm(webrtc::AudioProcessing::Create()) {
    if (!_apm || _apm->voice_detection()->Enable(true) != 0 ||
        _apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood) != 0)
        throw std::runtime_error("the voice activity detector could not be set up");
}

// Defined here because unique_ptr needs the complete AudioProcessing type to delete it.
VoiceActivity::~VoiceActivity() = default;

bool VoiceActivity::voiced(const int16_t *frame) {
    webrtc::AudioFrame f;
    f.sample_rate_hz_ = 16000;
    f.num_channels_ = 1;
    f.samples_per_channel_ = kFrameSamples;
    std::copy(frame, frame + kFrameSamples, f.data_);
    // A frame the detector can't process counts as quiet.
    if (_apm->ProcessStream(&f) != 0)
        return false;
    return _apm->voice_detection()->stream_has_voice();
}

UtteranceCutter::Event UtteranceCutter::frame(const int16_t *samples, bool voiced) {
    constexpr int n = VoiceActivity::kFrameSamples;
    _voiced_run = voiced ? _voiced_run + 1 : 0;
    _quiet_run = voiced ? 0 : _quiet_run + 1;
    if (_speaking) {
        _utterance.insert(_utterance.end(), samples, samples + n);
        if (_quiet_run >= kEndFrames) {
            _speaking = false;
            return Event::Ended;
        }
        return Event::None;
    }
    // The lead takes the frame before the start is tested, so an utterance's lead of up to 30
    // frames includes the 3 voiced ones that started it.
    _lead.insert(_lead.end(), samples, samples + n);
    constexpr std::ptrdiff_t lead_samples = std::ptrdiff_t{kLeadFrames} * n;
    if (std::ssize(_lead) > lead_samples)
        _lead.erase(_lead.begin(), _lead.end() - lead_samples);
    if (_voiced_run < kStartFrames)
        return Event::None;
    _speaking = true;
    _utterance = std::move(_lead);
    _lead.clear();
    return Event::Started;
}

} // namespace zelvora::server
