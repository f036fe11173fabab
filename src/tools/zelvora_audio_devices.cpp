// zelvora-audio-devices: reads the audio device list and prints it as one line of JSON. The
// window runs it after its first paint, so that ALSA's probe (which loads its plugins, their
// codecs and the sound servers' clients, and keeps some of them) happens in this short-lived
// process rather than in the program, and a probe that crashes or hangs costs the list only.

#include "core/audio.h"

#include <cstdio>
#include <unistd.h>

int main() {
    const std::string answer = zelvora::PortAudioDeviceList::read_for_reader();
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    // Without the exit handlers: ALSA's and JACK's have nothing left to give back, and some
    // have been seen to hang on a busy sound server.
    _exit(0);
}
