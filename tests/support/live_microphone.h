#pragma once
// A live headless microphone for the process: a user-mode PulseAudio whose default source is
// a pipe, fed in real time by a writer thread with 20 ms blocks of silence, or of a spoken
// file's samples when asked. Unlike the file-based device, it doesn't replay from the start
// when a stream opens: what is said before the capture starts is gone, as with a real
// microphone. Create it before anything starts PortAudio in the process.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace zelvora::test {

class LiveMicrophone {
public:
    LiveMicrophone();
    ~LiveMicrophone();
    LiveMicrophone(const LiveMicrophone &) = delete;
    LiveMicrophone &operator=(const LiveMicrophone &) = delete;

    // Queues 16 kHz mono s16le samples: they go out from the next 20 ms block on, in real
    // time. Returns when they start to go out.
    std::chrono::steady_clock::time_point say(const QByteArray &samples);
    // True while queued speech has not all been written yet.
    bool speaking() const;
    // From now on the microphone also hears the speakers (the default output), at `gain`, as
    // a microphone beside them would without a headset: the output's monitor, read as it
    // plays, is added to every block.
    void hear_speakers(double gain);
    // True once the server has read the last half second whole: a stream records. (While none
    // records the pipe fills and blocks are dropped. The pipe holds six blocks, so fewer in a
    // row prove nothing: right after a stream opens the server may read once and then pause.)
    bool heard() const { return _read_in_a_row >= 25; }

private:
    void feed(int fd);

    QTemporaryDir _dir;
    QProcess _pulse;
    QProcess _monitor;
    mutable std::mutex _mutex;
    QByteArray _speech; // what is still to be said
    std::atomic<bool> _stop{false};
    std::atomic<int> _read_in_a_row{0};
    std::thread _writer;
    // The speakers heard: the monitor's reader (a parec process) and what it read, not yet
    // added.
    std::atomic<double> _speaker_gain{0.0};
    QByteArray _from_speakers; // under _mutex
    pid_t _speaker_reader = -1;
    std::thread _speaker_thread;
};

} // namespace zelvora::test
