// whisper.cpp's own call on a model and a recording, with the parameters of the service's final
// decode: what one decode costs without the service around it (whisper.rn's sources carry no
// whisper-cli to compare with). Prints the wall time and the CPU time of each decode, and on
// stderr the CPU kernels it ran (ZELVORA_WHISPER_CPU=x86-64-v3 holds it to the AVX2 ones).
// Usage: whisper_decode MODEL PCM THREADS [REPEATS]   (PCM: 16 kHz mono s16le)

#include "engines/whisper_cpu.h"

#include <whisper.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void quiet(wsp_ggml_log_level, const char *, void *) {}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: whisper_decode MODEL PCM THREADS [REPEATS]\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int16_t s = 0;
        std::copy_n(bytes.data() + 2 * i, 2, reinterpret_cast<char *>(&s));
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    whisper_log_set(quiet, nullptr);
    const zelvora::server::WhisperCpuLoad &kernels = zelvora::server::load_whisper_cpu();
    if (kernels.variant.empty()) {
        std::fprintf(stderr, "whisper_decode: %s\n", kernels.error.c_str());
        return 1;
    }
    std::fprintf(stderr, "whisper_decode: %s kernels\n", kernels.variant.c_str());
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(argv[1], cp);
    if (!ctx) {
        std::fprintf(stderr, "whisper_decode: %s: not loaded\n", argv[1]);
        return 1;
    }
    for (int r = 0; r < repeats; ++r) {
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.n_threads = threads;
        p.language = "en";
        p.no_context = true;
        p.no_timestamps = true;
        p.single_segment = true;
        p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
        p.temperature_inc = 0.4f;
        p.greedy.best_of = 1;
        p.max_tokens = 16 + static_cast<int>(samples.size() * 16 / 16000);
        p.audio_ctx =
            std::min(whisper_model_n_audio_ctx(ctx), static_cast<int>(samples.size() / 320) + 16);
        const double cpu = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size())) != 0) {
            std::fprintf(stderr, "whisper_decode: the decode failed\n");
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("%.0f ms %.2f cpu-s %.2f s of audio\n", ms, cpu_seconds() - cpu,
                    static_cast<double>(samples.size()) / 16000.0);
    }
    whisper_free(ctx);
    return 0;
}
