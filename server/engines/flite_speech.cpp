// English speech with flite's slt voice, far clearer English than espeak-ng's. flite's voice
// keeps state, so one synthesis runs at a time; its samples stream as flite produces them.

#include "engines/flite_speech.h"

#include "engines/resampler.h"
#include "rules/engine_contract.h"

#include <flite/flite.h>

#include <memory>
#include <stdexcept>

extern "C" cst_voice *register_cmu_us_slt(const char *voxdir); // libflite_cmu_us_slt

namespace zelvora::server {

namespace {

// One synthesis: the sink and the resampler, made at the first piece (its rate is the
// voice's).
struct Synthesis {
    const std::function<void(std::string_view)> &sink;
    std::unique_ptr<PcmResampler> resampler;
    bool failed = false;
};

int on_piece(const cst_wave *wave, int start, int size, int, cst_audio_streaming_info *info) {
    auto *s = static_cast<Synthesis *>(info->userdata);
    try { // nothing may leave through flite's C frames
        if (!s->resampler)
            s->resampler = std::make_unique<PcmResampler>(24000.0 / wave->sample_rate, s->sink);
        s->resampler->feed(wave->samples + start, size, false);
        s->failed = s->resampler->failed;
    } catch (...) {
        s->failed = true;
    }
    return s->failed ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
}

} // namespace

FliteSpeech::FliteSpeech() {
    flite_init();
    _voice = register_cmu_us_slt(nullptr);
    if (!_voice)
        throw std::runtime_error("flite's English voice could not be loaded");
    _streaming = new_audio_streaming_info();
    _streaming->asc = &on_piece;
    // The voice owns the streaming settings from here on.
    feat_set(_voice->features, "streaming_info", audio_streaming_info_val(_streaming));
}

void FliteSpeech::speak(const std::string &text,
                        const std::function<void(std::string_view)> &sink) {
    std::lock_guard lock(_mutex);
    Synthesis synthesis{sink, nullptr};
    _streaming->userdata = &synthesis;
    cst_wave *wave = flite_text_to_wave(text.c_str(), _voice);
    _streaming->userdata = nullptr;
    if (wave)
        delete_wave(wave);
    if (synthesis.resampler && !synthesis.failed) {
        synthesis.resampler->feed(nullptr, 0, true);
        synthesis.failed = synthesis.resampler->failed;
    }
    if (!wave || synthesis.failed)
        throw Refusal(500, "speech synthesis failed");
}

} // namespace zelvora::server
