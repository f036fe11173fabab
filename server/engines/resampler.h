#pragma once
// A synthesiser's samples at its own rate, resampled (libsamplerate) piece by piece as they
// come and handed on as little-endian 16-bit bytes.

#include <functional>
#include <string_view>

struct SRC_STATE_tag;

namespace zelvora::server {

struct PcmResampler {
    // ratio: output rate / input rate. `sink` must outlive the resampler.
    PcmResampler(double ratio, const std::function<void(std::string_view)> &sink);
    ~PcmResampler();
    PcmResampler(const PcmResampler &) = delete;
    PcmResampler &operator=(const PcmResampler &) = delete;

    // `last`: the input ends here (n may be 0); what libsamplerate still holds comes out.
    void feed(const short *wav, int n, bool last);

    double ratio;
    const std::function<void(std::string_view)> &sink;
    SRC_STATE_tag *state = nullptr;
    bool failed = false; // resampling failed, or the sink threw: nothing more is fed

private:
    void emit(const float *samples, long n);
};

} // namespace zelvora::server
