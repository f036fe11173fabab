#pragma once
// PortAudio's process-wide set-up and the list of audio devices.

#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zelvora {

// Initialises PortAudio (later calls return at once) and keeps it initialised for the rest of
// the process: capture and playback threads may still use it while the process exits. Throws
// std::runtime_error with PortAudio's own text when it can't be initialised; the next call
// tries again. Call it before any other PortAudio function: on Linux PortAudio is loaded here
// (see audio.cpp), and until then each of its functions fails with paNotInitialized.
void ensure_portaudio();

// The position in PortAudio's current device list of the device at `listed` in the list the
// window shows. That list may have been read by a PortAudio initialised for the reading only
// (see PortAudioDeviceList::read_all); a device plugged in or removed since then moves the
// others, so the device is found again by its name (the same occurrence of it, for names that
// repeat). Call it after ensure_portaudio(). Throws std::runtime_error when the device is no
// longer there.
int current_device_index(int listed);

// The rule behind current_device_index: `listed` in `then` is the same device as the result
// in `now`, or -1 when `now` has no such device.
int find_listed_device(const std::vector<QString> &then, const std::vector<QString> &now,
                       int listed);

// Whether a listed device is one of ALSA's plugin devices from its configuration ("default",
// "pulse", "dmix", "sysdefault:CARD=PCH", ...) rather than a sound card ("HDA Intel PCH: ALC257
// Analog (hw:0,0)") or a system's named device: each reaches what "Default Microphone" or a
// card's own entry already does, under a name no user chose. The microphone list leaves them
// out.
bool is_alsa_plugin_device(const QString &name);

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
    // Asks a reading in progress, on another thread, to end as soon as it can; it then throws.
    // The window asks this when it goes, so that it doesn't wait for a slow probe.
    virtual void cancel() {}
    // Prepares what the first capture needs, so that the first press doesn't wait for it.
    // Any thread; never throws (the press reports a failure itself).
    virtual void prepare_capture() {}
};

class PortAudioDeviceList final : public AudioDeviceList {
public:
    // With a `reader` program (zelvora-audio-devices), read_all has that process read the
    // list, so that ALSA's probe never loads its plugins, codecs and sound-server clients into
    // this process, and a probe that crashes or hangs costs the list rather than the program.
    // Without one, the list is read here.
    explicit PortAudioDeviceList(QString reader = {}, int reader_timeout_ms = 15000);

    int count() override;
    AudioDeviceInfo device(int index) override;
    // When nothing has initialised PortAudio yet, it is initialised for the reading only and
    // terminated after it, which lets ALSA unload the plugins its probe loaded (codecs, the
    // PulseAudio and JACK clients). A stream opener's ensure_portaudio() waits for the reading
    // to end. Outside read_all, count() and device() call ensure_portaudio().
    void read_all(const std::function<void()> &read) override;

    // Kills a reader process that is still at work (a reading here can't be cut short).
    void cancel() override { _cancelled = true; }
    // PortAudio initialised and kept (100-270 ms here, longer with real cards), unless the
    // window has gone.
    void prepare_capture() override;

    // The reader program's own work: reads the list here and prints it for read_all.
    static std::string read_for_reader();

private:
    void _read_here(const std::function<void()> &read);
    void _read_through_reader(const std::function<void()> &read);

    // Whether this thread is inside read_all: other threads' calls go through
    // ensure_portaudio() and wait for the reading.
    bool _reading_here() const;
    std::atomic<std::thread::id> _reader;
    QString _reader_program;
    int _reader_timeout_ms;
    std::atomic<bool> _cancelled = false;
    const std::vector<AudioDeviceInfo> *_reported = nullptr; // the reader's list, while read
};

} // namespace zelvora
