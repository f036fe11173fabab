#pragma once
// RecordingSession: one press-to-press session of the worker. It owns what is the session's
// own (its capture stream, its speech-to-text client, its transcript, its mode and its
// token), so that a session still finishing never touches a newer one's state. `run` executes
// its steps in order on the recording thread: the capture starts at the press, and its blocks
// wait in a bounded queue until the token and the socket are there.

#include "pipeline/question_timings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvora {

class AudioSource;
class DeepgramSTTClient;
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

    // Any thread: closes the capture; returns when its last samples have been handed on.
    void close_capture();
    // At shutdown, any thread: closes the capture and the socket and ends every wait.
    void abort();

    bool transcription_mode() const { return _transcription_mode; }
    // Set by the stop press on the GUI thread; the answer's latency is measured from it.
    void set_stop_time(double seconds) { _stop_time = seconds; }

private:
    // The steps, in order. Each returns false when it failed and has reported the failure.
    bool _check_permission(QString &permission);
    bool _start_capture(const QString &permission);
    void _on_system_audio_failure(const QString &reason);
    void _accept(QByteArray block);
    bool _obtain_token();
    QString _fetch_token(); // this session's kind of token; throws with the reason
    bool _connect_socket();
    std::shared_ptr<DeepgramSTTClient> _make_client(std::uint64_t generation, const QString &token);
    void _go_live();
    void _wait_for_stop();
    // The service keeps a socket open for `limit` seconds: before that, a new token and socket
    // take over at the old socket's next final (a pause), and the old one is flushed, its last
    // results first. Nothing heard is lost or sent twice: every block goes to one socket.
    void _carry_over(int limit);
    void _take_over_locked(); // under the worker's mutex
    // Under the worker's mutex: the stop press, a newer session or the shutdown came.
    bool _stop_asked_locked() const;
    void _release_held();
    void _flush();
    QString _choose_question(bool screen_attached);
    void _answer(const QString &question, const QString &screen);
    QuestionTimings _timings() const;

    // A failed stage: the flag (if this is still the running session), "Ready", the message.
    void _fail(const QString &message);
    bool _is_latest() const;
    bool _is_abandoned() const;
    void _send(const QByteArray &block);
    // The socket threads' callbacks; `generation` names the socket.
    void _on_socket_error(std::uint64_t generation, const QString &message);
    void _on_partial(std::uint64_t generation, const QString &text);
    void _on_final(std::uint64_t generation, const QString &text);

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
    std::shared_ptr<DeepgramSTTClient> _stt; // the socket that takes the audio now
    std::uint64_t _generation = 0;           // `_stt`'s
    double _socket_opened = 0.0;             // when `_stt` was asked for
    // Carrying over: the next socket, ready to take over; the one it took over from, still
    // finishing; meanwhile the new socket's results are held so that they follow the old
    // one's last finals.
    std::shared_ptr<DeepgramSTTClient> _next;
    std::uint64_t _next_generation = 0;
    double _next_opened = 0.0;
    std::shared_ptr<DeepgramSTTClient> _retiring;
    std::shared_ptr<DeepgramSTTClient> _connecting; // the next one, while it opens
    bool _holding = false;
    QStringList _held_finals;
    QString _held_partial;
    bool _carry_failed = false; // recording thread: the rest goes over the socket there is
    bool _abandoned = false;    // the socket failed or the service closed it: nothing more comes

    // Captured blocks waiting for the socket, oldest first; bounded, the oldest dropped.
    std::mutex _pending_mutex;
    std::deque<QByteArray> _pending;
    bool _live = false; // the socket took what waited: blocks now go out at once
    bool _pending_overflowed = false;
    const size_t _pending_limit;

    // What is heard: the audio source chosen at the press. Closed before the session goes.
    const std::unique_ptr<AudioSource> _audio;
};

} // namespace zelvora
