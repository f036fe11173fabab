#include "platform/system_audio.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zelvora {

namespace {
constexpr int kTargetRate = 16000;

std::string format_text(unsigned tag, bool subformat_float, int bits, int valid, int channels,
                        int rate) {
    return "format tag " + std::to_string(tag) + (subformat_float ? " (float)" : "") + ", " +
           std::to_string(bits) + " bits (" + std::to_string(valid) + " valid), " +
           std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz";
}
} // namespace

FrameFormat windows_frame_format(unsigned format_tag, bool subformat_float, int bits_per_sample,
                                 int valid_bits, int channels, int rate, int block_align) {
    const bool is_float =
        format_tag == kWaveFormatFloat || (format_tag == kWaveFormatExtensible && subformat_float);
    const bool is_pcm =
        format_tag == kWaveFormatPcm || (format_tag == kWaveFormatExtensible && !subformat_float);
    // The valid bits reach only the error texts; the sample type below depends on the container's
    // size alone.
    if (valid_bits <= 0)
        valid_bits = bits_per_sample;
    FrameFormat f;
    f.channels = channels;
    f.rate = rate;
    f.frame_bytes = block_align;
    if (is_float && bits_per_sample == 32)
        f.type = SampleType::float32;
    else if (is_pcm && bits_per_sample == 16)
        f.type = SampleType::int16;
    else if (is_pcm && bits_per_sample == 24)
        f.type = SampleType::int24;
    else if (is_pcm && bits_per_sample == 32)
        f.type = SampleType::int32; // 24 valid bits in a 32-bit container read the same way
    else
        throw std::runtime_error(
            "unsupported output format: " +
            format_text(format_tag, subformat_float, bits_per_sample, valid_bits, channels, rate));
    const int sample_bytes = bits_per_sample / 8;
    // Later steps divide by channels and rate and step by block_align, so zero or too small values
    // must end here. Stereo int16 needs 2 * 2 = 4 bytes a frame; a larger block_align passes as
    // padding, which frames_to_mono steps over.
    if (channels < 1 || rate <= 0 || block_align < channels * sample_bytes)
        throw std::runtime_error(
            "inconsistent output format: " +
            format_text(format_tag, subformat_float, bits_per_sample, valid_bits, channels, rate) +
            ", " + std::to_string(block_align) + " bytes a frame");
    return f;
}

void frames_to_mono(const void *data, std::size_t frames, const FrameFormat &format,
                    std::vector<float> &out) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    const std::size_t start = out.size();
    out.resize(start + frames);
    const float scale = 1.0f / static_cast<float>(format.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned char *frame = bytes + i * static_cast<std::size_t>(format.frame_bytes);
        float sum = 0;
        for (std::ptrdiff_t c = 0; c < format.channels; ++c) {
            switch (format.type) {
            case SampleType::float32: {
                float v;
                std::memcpy(&v, frame + c * 4, 4);
                sum += v;
                break;
            }
            case SampleType::int16: {
                std::int16_t v;
                std::memcpy(&v, frame + c * 2, 2);
                sum += static_cast<float>(v) / 32768.0f;
                break;
            }
            case SampleType::int24: {
                const unsigned char *s = frame + c * 3;
                std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0]) << 8 |
                                                           static_cast<std::uint32_t>(s[1]) << 16 |
                                                           static_cast<std::uint32_t>(s[2]) << 24);
                sum += static_cast<float>(v) / 2147483648.0f;
                break;
            }
            case SampleType::int32: {
                std::int32_t v;
                std::memcpy(&v, frame + c * 4, 4);
                sum += static_cast<float>(v) / 2147483648.0f;
                break;
            }
            }
        }
        out[start + i] = sum * scale;
    }
}

void float_to_s16(const float *in, std::size_t count, std::int16_t *out) {
    for (std::size_t i = 0; i < count; ++i) {
        // 1.0 gives 32768 and is held to 32767, while -1.0 gives exactly -32768. The clamp must
        // come before the cast, since converting a float outside the int16 range is undefined.
        const float v = std::nearbyint(in[i] * 32768.0f);
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
}

SystemAudioConverter::SystemAudioConverter(const FrameFormat &format,
                                           SystemAudioCapture::Block sink)
    : _format(format)
    , _sink(std::move(sink)) {
    if (_format.rate != kTargetRate) {
        int error = 0;
        _state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
        if (!_state)
            throw std::runtime_error(std::string("cannot set up the resampler: ") +
                                     src_strerror(error));
    }
}

SystemAudioConverter::~SystemAudioConverter() {
    if (_state)
        src_delete(static_cast<SRC_STATE *>(_state));
}

void SystemAudioConverter::convert(const void *data, std::size_t frames) {
    _mono.clear();
    frames_to_mono(data, frames, _format, _mono);
    _resample();
}

// The zeros take the same way through the resampler as sound does, so the filter's tail of the
// last sound still comes out and the stream stays continuous.
void SystemAudioConverter::silence(std::size_t frames) {
    _mono.assign(frames, 0.0f);
    _resample();
}

void SystemAudioConverter::_resample() {
    const float *samples = _mono.data();
    std::size_t count = _mono.size();
    if (_state) {
        const double ratio = double(kTargetRate) / _format.rate;
        // Room for the expected output and 64 samples more: 480 frames at 48 kHz need 160 + 64 =
        // 224. end_of_input stays 0 from the initialiser below, so the filter carries its state
        // into the next block instead of being flushed.
        _resampled.resize(static_cast<std::size_t>(std::ceil(count * ratio)) + 64);
        SRC_DATA d{};
        d.data_in = _mono.data();
        d.input_frames = static_cast<long>(count);
        d.data_out = _resampled.data();
        d.output_frames = static_cast<long>(_resampled.size());
        d.src_ratio = ratio;
        // The converter keeps what it could not use yet; with room enough it uses it all.
        const int error = src_process(static_cast<SRC_STATE *>(_state), &d);
        if (error)
            throw std::runtime_error(std::string("resampling failed: ") + src_strerror(error));
        samples = _resampled.data();
        count = static_cast<std::size_t>(d.output_frames_gen);
    }
    // The resampler can hold back a short block entirely; the sink then gets no call.
    if (count == 0)
        return;
    _out.resize(count);
    float_to_s16(samples, count, _out.data());
    // The sink gets a pointer into _out, which the next block overwrites, so it must copy what it
    // keeps.
    _sink(_out.data(), count);
}

std::string mac_system_audio_support(int major) {
    if (major >= 13)
        return {};
    return "system audio needs macOS 13 or later (this is macOS " + std::to_string(major) + ")";
}

std::string mac_screen_recording_denied() {
    return "Bildschirmaufnahme nicht erlaubt: zelvora braucht sie für den Systemton. "
           "Bitte erlaube sie unter Systemeinstellungen → Datenschutz & Sicherheit → "
           "Bildschirm- & Systemaudioaufnahme und starte zelvora neu";
}

// Without a description the word "error" stands in: code -1 gives "ScreenCaptureKit: error (-1)".
std::string mac_system_audio_failure(long code, const std::string &description) {
    if (code == kScStreamErrorUserDeclined)
        return mac_screen_recording_denied();
    return "ScreenCaptureKit: " + (description.empty() ? std::string("error") : description) +
           " (" + std::to_string(code) + ")";
}

} // namespace zelvora
