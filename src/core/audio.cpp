#include "core/audio.h"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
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

// Whether PortAudio is initialised, and whether a stream opener has asked for it to stay.
// Initialising and terminating happen only under the mutex.
struct PortAudioState {
    std::mutex mutex;
    bool initialised = false;
    bool kept = false;
};

PortAudioState &portaudio_state() {
    static PortAudioState state;
    return state;
}

void initialise(PortAudioState &state) {
    if (state.initialised)
        return;
#ifdef __linux__
    snd_lib_error_set_handler(quiet_alsa);
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
#endif
    const PaError result = Pa_Initialize();
    if (result != paNoError)
        throw std::runtime_error(Pa_GetErrorText(result));
    state.initialised = true;
}

} // namespace

void ensure_portaudio() {
    PortAudioState &state = portaudio_state();
    std::lock_guard lock(state.mutex);
    initialise(state);
    state.kept = true;
}

int PortAudioDeviceList::count() {
    if (!_reading)
        ensure_portaudio();
    const PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0)
        throw std::runtime_error(Pa_GetErrorText(n));
    return n;
}

AudioDeviceInfo PortAudioDeviceList::device(int index) {
    if (!_reading)
        ensure_portaudio();
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info)
        throw std::runtime_error("Device " + std::to_string(index) + " is not available");
    return {QString::fromUtf8(info->name), info->maxInputChannels, info->maxOutputChannels};
}

// The mutex is held throughout: no stream can be opened between the reading and the
// terminate, because every opener goes through ensure_portaudio() first, and once one has,
// PortAudio stays.
void PortAudioDeviceList::read_all(const std::function<void()> &read) {
    PortAudioState &state = portaudio_state();
    std::lock_guard lock(state.mutex);
    initialise(state);
    const bool terminate = !state.kept;
    _reading = true;
    struct Finish {
        PortAudioDeviceList &list;
        PortAudioState &state;
        bool terminate;
        ~Finish() {
            list._reading = false;
            if (!terminate)
                return;
            Pa_Terminate();
            state.initialised = false;
#ifdef __GLIBC__
            // What the probe allocated lies between what stays; hand the freed pages back.
            malloc_trim(0);
#endif
        }
    } finish{*this, state, terminate};
    read();
}

} // namespace zelvora
