#pragma once
// whisper.cpp's CPU kernels come in two builds, for x86-64-v3 (AVX2, FMA, F16C) and for
// x86-64-v4 (AVX-512), each a module beside the service's libraries; the process loads the one
// its processor runs, once, before its first model. ZELVORA_WHISPER_CPU=x86-64-v3 holds it to
// the AVX2 kernels on any processor (to compare, or when AVX-512 slows a machine's clock).

#include <string>
#include <string_view>

namespace zelvora::server {

// What the AVX-512 kernels need of the processor (and of the system, which must save the
// registers' state): gcc builds x86-64-v4 with these five.
struct CpuFeatures {
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512cd = false;
    bool avx512dq = false;
    bool avx512vl = false;
};

CpuFeatures this_cpu();

struct WhisperCpuChoice {
    std::string variant; // "x86-64-v3" or "x86-64-v4"
    std::string note;    // why a setting was not followed (empty: it was, or there was none)
};

// The kernels to run on `cpu` when ZELVORA_WHISPER_CPU says `asked` (empty: not set): the
// AVX-512 ones when the processor has all it takes and nothing holds it to x86-64-v3.
WhisperCpuChoice choose_whisper_cpu(const CpuFeatures &cpu, std::string_view asked);

struct WhisperCpuLoad {
    std::string variant; // the kernels loaded (empty when none could be)
    std::string path;    // the module's file
    std::string error;   // why none could be loaded, or a setting's note
};

// Loads the kernels for this processor the first time it is called (every later call returns
// the same result): whisper.cpp has no CPU backend before.
const WhisperCpuLoad &load_whisper_cpu();

} // namespace zelvora::server
