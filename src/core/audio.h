#pragma once
// PortAudio's process-wide set-up and the list of audio devices.

#include <QString>

namespace zelvora {

// Initialises PortAudio once per process (later calls return at once). Throws
// std::runtime_error with PortAudio's own text when it can't be initialised. PortAudio is
// never terminated: capture and playback threads may still use it while the process exits.
void ensure_portaudio();

struct AudioDeviceInfo {
    QString name;
    int max_input_channels = 0;
    int max_output_channels = 0;
};

// All audio devices, input and output, in the audio library's order. Either call may throw
// std::runtime_error.
class AudioDeviceList {
public:
    virtual ~AudioDeviceList() = default;
    virtual int count() = 0;
    virtual AudioDeviceInfo device(int index) = 0;
};

class PortAudioDeviceList final : public AudioDeviceList {
public:
    int count() override;
    AudioDeviceInfo device(int index) override;
};

} // namespace zelvora
