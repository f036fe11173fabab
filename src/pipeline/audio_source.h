#pragma once
// AudioSource: what one recording hears, as 16 kHz mono s16 blocks. "microphone" is the
// PortAudio capture stream (one 100 ms block every 100 ms), "system" what the computer plays
// (paced into blocks of the same size), "both" the microphone with the system's sound mixed
// in. It is opened on the recording thread and closed by whoever ends the recording first:
// the stop press, the flush, a failed socket or the shutdown. close() is idempotent and every
// caller returns only when the capture is closed and its last samples have reached the sink,
// so a flush that follows a close never overtakes the tail.

#include "pipeline/audio_input.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvora {

class AudioMixer;
class BlockPacer;
class SystemAudioCapture;

class AudioSource : public AudioInput {
public:
    struct Hooks {
        std::function<void()> after_capture_start; // tests: the microphone stream has started
        std::function<void()> after_system_open;   // tests: the system capture has opened
    };

    // `kind` is "microphone", "system" or "both".
    AudioSource(QString kind, std::optional<int> device_index, Sink sink, Failure on_system_failure,
                Hooks hooks = {});
    ~AudioSource() override; // closes
    AudioSource(const AudioSource &) = delete;
    AudioSource &operator=(const AudioSource &) = delete;

    // Opens and starts what `kind` names. Returns the message for the window when something
    // can't be opened (already logged; what did open is closed again), empty when it runs.
    // A close() that comes while it opens wins: what opens afterwards is closed at once and
    // delivers nothing.
    QString open(bool permission_unavailable = false) override;
    // Any thread but an audio thread: stops the capture; see above.
    void close() override;

    // The PortAudio callback's target, every 100 ms on the audio thread.
    void deliver_microphone(const void *input, unsigned long frames);

private:
    QString _open_system();
    QString _open_microphone(bool permission_unavailable);
    void _emit(const std::int16_t *samples, std::size_t count);

    const QString _kind;
    const std::optional<int> _device_index;
    const Sink _sink;
    const Failure _on_system_failure;
    const Hooks _hooks;

    std::mutex _close_mutex; // held through a whole close: a second close waits for the first
    std::mutex _mutex;       // the handles and the flag below
    bool _closed = false;
    void *_stream = nullptr; // the PortAudio capture stream
    std::unique_ptr<SystemAudioCapture> _system;

    std::atomic<bool> _microphone_on{true}; // off from the start of close: later blocks go
    std::atomic<bool> _delivering{true};    // off at the end of close: nothing more goes out

    // "both": the mixer outlives the system capture that feeds it; "system": the pacer does.
    std::unique_ptr<AudioMixer> _mixer;
    std::vector<std::int16_t> _mixer_head; // what played before the microphone started
    bool _mixer_started = false;           // audio thread only
    std::unique_ptr<BlockPacer> _pacer;
};

} // namespace zelvora
