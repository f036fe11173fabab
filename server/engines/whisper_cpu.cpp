/*
 * Picks one build of whisper.cpp's CPU kernels from the processor's features and an environment
 * setting, then loads its module from the first folder that has it. The choice depends on its two
 * arguments alone; detection, environment and disk are read elsewhere.
 */
#include "engines/whisper_cpu.h"

#include <ggml-backend.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zelvora::server {

namespace {

constexpr std::string_view kAvx2 = "x86-64-v3";
constexpr std::string_view kAvx512 = "x86-64-v4";

// Where the modules are: the installed service's private library folder (relative to the
// folder of its program), else the build's own whisper.cpp.
std::vector<std::filesystem::path> module_folders() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link is no failure: the search then has the build's folder alone.
    if (!ec)
        out.push_back(exe.parent_path() / ZELVORA_WHISPER_CPU_INSTALLED);
    out.emplace_back(ZELVORA_WHISPER_CPU_BUILT);
    return out;
}

WhisperCpuLoad load() {
    const char *asked = std::getenv("ZELVORA_WHISPER_CPU");
    const WhisperCpuChoice choice = choose_whisper_cpu(this_cpu(), asked ? asked : "");
    const std::string file = "libzelvora-whisper-cpu-" + choice.variant + ".so";
    for (const auto &folder : module_folders()) {
        const auto path = folder / file;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            continue;
        // A module that is present but fails to load ends the search; the next folder is not
        // tried.
        if (!wsp_ggml_backend_load(path.c_str()))
            return {{}, path.string(), path.string() + ": whisper.cpp's CPU kernels did not load"};
        // The note travels in `error` beside a filled variant, so an empty `variant`, not a filled
        // `error`, marks failure.
        return {choice.variant, path.string(), choice.note};
    }
    return {{}, {}, file + ": whisper.cpp's CPU kernels are not installed"};
}

} // namespace

CpuFeatures this_cpu() {
    __builtin_cpu_init();
    return {__builtin_cpu_supports("avx512f") != 0, __builtin_cpu_supports("avx512bw") != 0,
            __builtin_cpu_supports("avx512cd") != 0, __builtin_cpu_supports("avx512dq") != 0,
            __builtin_cpu_supports("avx512vl") != 0};
}

WhisperCpuChoice choose_whisper_cpu(const CpuFeatures &cpu, std::string_view asked) {
    const bool avx512 = cpu.avx512f && cpu.avx512bw && cpu.avx512cd && cpu.avx512dq && cpu.avx512vl;
    const std::string best(avx512 ? kAvx512 : kAvx2);
    if (asked.empty() || asked == best)
        return {best, {}};
    if (asked == kAvx2)
        return {std::string(kAvx2), {}};
    // Reached only when `best` is x86-64-v3, since a match with `best` has returned: without
    // avx512vl, say, asking for x86-64-v4 gives x86-64-v3 and this note.
    if (asked == kAvx512)
        return {best, "ZELVORA_WHISPER_CPU asks for x86-64-v4, which this processor doesn't run: "
                      "x86-64-v3 instead"};
    return {best, "ZELVORA_WHISPER_CPU names no kernels (x86-64-v3 or x86-64-v4): \"" +
                      std::string(asked) + "\", " + best + " instead"};
}

const WhisperCpuLoad &load_whisper_cpu() {
    // Concurrent first callers wait for this one initialisation; a failure is kept too, not
    // retried.
    static const WhisperCpuLoad loaded = load();
    return loaded;
}

} // namespace zelvora::server
