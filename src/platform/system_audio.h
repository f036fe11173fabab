#pragma once
// What the computer plays (the other side of a call, out of the speakers or the headset),
// captured as 16 kHz mono s16 like the microphone. Linux records the monitor of the default
// output through the PulseAudio protocol (PulseAudio or PipeWire's server), Windows the WASAPI
// loopback of the default render endpoint, macOS 13+ ScreenCaptureKit's audio. The decisions
// and conversions of the Windows and macOS layers are plain functions below, built everywhere
// so that their tests run on any system.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvora {

class SystemAudioCapture {
public:
    // 16 kHz mono s16 samples, in blocks of any size: about 20 ms on Linux (the fragment asked
    // for), the device period (about 10 ms) on Windows, what ScreenCaptureKit hands over on
    // macOS.
    using Block = std::function<void(const std::int16_t *samples, std::size_t count)>;
    // The capture ended by itself (the output device went away, the sound server quit).
    using Failure = std::function<void(const std::string &reason)>;

    virtual ~SystemAudioCapture() = default; // closes

    // Finds the default output now (each open asks again: the user may have switched to a
    // headset), opens its capture and starts delivering: `on_block` and `on_failure` run on
    // the capture's own thread, never both at once; `on_failure` at most once, and no block
    // follows it. Returns once the first block can come. Throws std::runtime_error with the
    // reason in the user's words (shown as "Audio: {reason}") when the capture can't be
    // opened; nothing runs then. Once per object. The callbacks must not call close().
    virtual void open(Block on_block, Failure on_failure) = 0;
    // Stops the capture and joins its thread: no callback runs after it returns. Any thread
    // but the capture's own; a second call does nothing.
    virtual void close() = 0;
    // What is read, for the log (on Linux the monitor source's name); empty before open.
    virtual std::string source_name() const = 0;
};

// This system's capture, not yet opened.
std::unique_ptr<SystemAudioCapture> make_system_audio_capture();

// ---- Conversions for the layers whose system delivers another format (Windows) ----

enum class SampleType { float32, int16, int24, int32 };

// The layout of the interleaved frames a device delivers.
struct FrameFormat {
    SampleType type = SampleType::float32;
    int channels = 2;
    int rate = 48000;
    int frame_bytes = 8; // bytes from one frame to the next (a WAVEFORMATEX's nBlockAlign)

    bool operator==(const FrameFormat &) const = default;
};

// Windows: a shared-mode mix format (a WAVEFORMATEX's fields; for WAVE_FORMAT_EXTENSIBLE the
// sub-format decides `is_float` and `valid_bits` comes from its Samples member) as a
// FrameFormat. Throws std::runtime_error naming the format when it is none of float32, 16-,
// 24- or 32-bit PCM.
FrameFormat windows_frame_format(unsigned format_tag, bool subformat_float, int bits_per_sample,
                                 int valid_bits, int channels, int rate, int block_align);
inline constexpr unsigned kWaveFormatPcm = 1, kWaveFormatFloat = 3, kWaveFormatExtensible = 0xFFFE;

// The mean of each frame's channels in [-1, 1], appended to `out`.
void frames_to_mono(const void *data, std::size_t frames, const FrameFormat &format,
                    std::vector<float> &out);
// [-1, 1] to s16, rounded, held to the range.
void float_to_s16(const float *in, std::size_t count, std::int16_t *out);

// Any rate to 16 kHz mono s16 as a stream: frames go in as the device delivers them, blocks
// come out through `sink` (libsamplerate's medium sinc converter, so that speech keeps its
// consonants).
class SystemAudioConverter {
public:
    SystemAudioConverter(const FrameFormat &format, SystemAudioCapture::Block sink);
    ~SystemAudioConverter();
    SystemAudioConverter(const SystemAudioConverter &) = delete;
    SystemAudioConverter &operator=(const SystemAudioConverter &) = delete;

    void convert(const void *data, std::size_t frames);
    // `frames` of silence, as from a device that delivers nothing while nothing plays.
    void silence(std::size_t frames);

private:
    void _resample();

    FrameFormat _format;
    SystemAudioCapture::Block _sink;
    void *_state = nullptr; // libsamplerate's SRC_STATE, null at 16 kHz
    std::vector<float> _mono, _resampled;
    std::vector<std::int16_t> _out;
};

// ---- macOS (ScreenCaptureKit) ----

// Why system audio can't be had on macOS `major`, or empty from 13 on.
std::string mac_system_audio_support(int major);
// The reason for a ScreenCaptureKit error (SCStreamErrorDomain code and its description);
// a missing screen-recording permission gets the way to grant it.
std::string mac_system_audio_failure(long code, const std::string &description);
inline constexpr long kScStreamErrorUserDeclined = -3801;
// The reason when the screen-recording permission is missing.
std::string mac_screen_recording_denied();

} // namespace zelvora
