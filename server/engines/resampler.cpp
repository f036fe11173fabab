/*
 * Converts 16-bit mono PCM to another sample rate with libsamplerate and hands it to the sink as
 * little-endian bytes. The converter's state lasts across feed() calls, so the pieces of a signal
 * must come in order, the final one with `last` set. After a failure feed() does nothing.
 */
#include "engines/resampler.h"

#include <samplerate.h>

#include <cmath>
#include <string>
#include <vector>

namespace zelvora::server {

PcmResampler::PcmResampler(double r, const std::function<void(std::string_view)> &s)
    : ratio(r)
    , sink(s) {
    int error = 0;
    state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    failed = state == nullptr;
}

PcmResampler::~PcmResampler() {
    if (state)
        src_delete(state);
}

void PcmResampler::feed(const short *wav, int n, bool last) {
    if (failed)
        return;
    std::vector<float> in(static_cast<size_t>(n));
    if (n > 0)
        src_short_to_float_array(wav, in.data(), n);
    // The expected output and 256 frames more: 480 frames at ratio 2 get room for 1216. If that is
    // short, the loop goes round again.
    std::vector<float> out(static_cast<size_t>(std::ceil(n * ratio)) + 256);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = n;
    data.src_ratio = ratio;
    data.end_of_input = last ? 1 : 0;
    // After `last` the converter still holds samples back; the rounds go on until one yields none.
    do {
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        if (src_process(state, &data) != 0) {
            failed = true;
            return;
        }
        emit(out.data(), data.output_frames_gen);
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
    } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
}

void PcmResampler::emit(const float *samples, long n) {
    if (n <= 0)
        return;
    std::vector<short> pcm(static_cast<size_t>(n));
    src_float_to_short_array(samples, pcm.data(), static_cast<int>(n));
    std::string bytes(pcm.size() * 2, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) { // little-endian on every platform
        bytes[2 * i] = static_cast<char>(pcm[i] & 0xff);
        bytes[2 * i + 1] = static_cast<char>((pcm[i] >> 8) & 0xff);
    }
    sink(bytes);
}

} // namespace zelvora::server
