#include "core/audio.h"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvora {

namespace {
#ifdef __linux__
// ALSA and JACK report every unusable device, and a JACK server that isn't running, on
// stderr while PortAudio probes its host APIs; none of that is the user's concern.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}
void quiet_jack(const char *) {}
#endif
} // namespace

void ensure_portaudio() {
    static std::once_flag once;
    static PaError result = paNoError;
    std::call_once(once, [] {
#ifdef __linux__
        snd_lib_error_set_handler(quiet_alsa);
        jack_set_error_function(quiet_jack);
        jack_set_info_function(quiet_jack);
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
