#include "core/audio.h"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvora {

namespace {
#ifdef __linux__
// ALSA reports every unusable PCM definition on stderr while PortAudio probes devices.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}
#endif
} // namespace

void ensure_portaudio() {
    static std::once_flag once;
    static PaError result = paNoError;
    std::call_once(once, [] {
#ifdef __linux__
        snd_lib_error_set_handler(quiet_alsa);
#endif
        result = Pa_Initialize();
    });
    if (result != paNoError)
        throw std::runtime_error(Pa_GetErrorText(result));
}

int PortAudioDeviceList::count() {
    ensure_portaudio();
    const PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0)
        throw std::runtime_error(Pa_GetErrorText(n));
    return n;
}

AudioDeviceInfo PortAudioDeviceList::device(int index) {
    ensure_portaudio();
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info)
        throw std::runtime_error("Device " + std::to_string(index) + " is not available");
    return {QString::fromUtf8(info->name), info->maxInputChannels, info->maxOutputChannels};
}

} // namespace zelvora
