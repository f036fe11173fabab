#pragma once
// PortAudio's process-wide set-up and the list of audio devices.

#include <QString>

#include <functional>

namespace zelvora {

// Initialises PortAudio (later calls return at once) and keeps it initialised for the rest of
// the process: capture and playback threads may still use it while the process exits. Throws
// std::runtime_error with PortAudio's own text when it can't be initialised; the next call
// tries again. Call it before opening a stream or asking for devices.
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
    // Runs `read`, which calls count() and device(), as one reading of the list. May throw
    // std::runtime_error before `read` runs.
    virtual void read_all(const std::function<void()> &read) { read(); }
};

class PortAudioDeviceList final : public AudioDeviceList {
public:
    int count() override;
    AudioDeviceInfo device(int index) override;
    // When nothing has initialised PortAudio yet, it is initialised for the reading only and
    // terminated after it, which lets ALSA unload the plugins its probe loaded (codecs, the
    // PulseAudio and JACK clients). A stream opener's ensure_portaudio() waits for the reading
    // to end. Outside read_all, count() and device() call ensure_portaudio().
    void read_all(const std::function<void()> &read) override;

private:
    bool _reading = false;
};

} // namespace zelvora
