#pragma once
// RecordingSession: one press-to-press session of the worker. It owns what is the session's
// own (its capture stream, its speech-to-text client, its transcript, its mode and its
// token), so that a session still finishing never touches a newer one's state. `run` executes
// its steps in order on the recording thread: the capture starts at the press, and its blocks
// wait in a bounded queue until the token and the socket are there.

#include "pipeline/question_timings.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvora {

class AudioMixer;
class BlockPacer;
class DeepgramSTTClient;
class SystemAudioCapture;
class Worker;

class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
public:
    // `serial` names the session to the worker: the window shows its outcome while it is the
    // latest.
    RecordingSession(Worker &worker, std::uint64_t serial, std::optional<int> device_index,
                     bool transcription_mode);
    ~RecordingSession();
    RecordingSession(const RecordingSession &) = delete;
    RecordingSession &operator=(const RecordingSession &) = delete;

    // The recording thread's body: every step from the permission probe to the answer.
    void run();

    // Any thread: stops and closes the capture stream if it is open (exactly once).
    void close_capture();
    // At shutdown, any thread: closes the capture and the socket and ends every wait.
    void abort();

    // The audio thread, every 100 ms: one captured block for the socket.
    void deliver_block(const void *input, unsigned long frames);

    bool transcription_mode() const { return _transcription_mode; }
    // Set by the stop press on the GUI thread; the answer's latency is measured from it.
    void set_stop_time(double seconds) { _stop_time = seconds; }

private:
    // The steps, in order. Each returns false when it failed and has reported the failure.
    bool _check_permission(QString &permission);
    bool _start_capture(const QString &permission);
    bool _start_system_audio();
    void _on_system_audio_failure(const QString &reason);
    void _accept(QByteArray block);
    bool _obtain_token();
    bool _connect_socket();
    void _go_live();
    void _wait_for_stop();
    void _flush();
    QString _choose_question();
    void _answer(const QString &question);
    QuestionTimings _timings() const;

    // A failed stage: the flag (if this is still the running session), "Ready", the message.
    void _fail(const QString &message);
    bool _is_latest() const;
    bool _is_abandoned() const;
    void _send(const QByteArray &block);
    void _on_socket_error(const QString &message);

    // The socket thread's result callbacks.
    void _on_partial(const QString &text);
    void _on_final(const QString &text);

    Worker &_worker; // joins this session's thread before it goes
    const std::uint64_t _serial;
    const std::optional<int> _device_index;
    const bool _transcription_mode;
    QString _token; // recording thread only
    std::atomic<double> _stop_time{0.0};
    // The question's timings (now_seconds): the press, then the first block (audio thread)
    // and the first partial (socket thread), the rest on the recording thread.
    const double _press_time;
    std::atomic<double> _capture_time{0.0};
    std::atomic<double> _first_partial_time{0.0};
    double _socket_ready_time = 0.0;
    double _flushed_time = 0.0;

    // Under the worker's mutex; the stream and the client are taken out of their field under
    // it and used outside it.
    QString _accumulated_transcript; // every final result, each followed by one space
    QString _last_partial;
    void *_stream = nullptr;                     // the PortAudio capture stream
    std::unique_ptr<SystemAudioCapture> _system; // what the computer plays, for "system"/"both"
    std::shared_ptr<DeepgramSTTClient> _stt;
    bool _abandoned = false; // the socket failed or the service closed it: nothing more comes

    // Captured blocks waiting for the socket, oldest first; bounded, the oldest dropped.
    std::mutex _pending_mutex;
    std::deque<QByteArray> _pending;
    bool _live = false; // the socket took what waited: blocks now go out at once
    bool _pending_overflowed = false;
    const size_t _pending_limit;

    // The audio source, read at the press; the mixer ("both") or the pacer ("system") outlive
    // the captures that feed them (close_capture closes those first).
    QString _source;
    std::unique_ptr<AudioMixer> _mixer;
    std::vector<std::int16_t> _mixer_head; // "both": what played before the microphone started
    bool _mixer_started = false;           // audio thread only
    std::unique_ptr<BlockPacer> _pacer;
};

} // namespace zelvora
