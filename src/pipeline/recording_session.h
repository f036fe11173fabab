#pragma once
// RecordingSession: one press-to-press session. It owns its state (its capture, its
// speech-to-text connections, its transcript, its token, its stop) under its own lock, so that
// a session still finishing never touches a newer one's; it reports through SessionListener,
// which the worker turns into its signals. `run` executes its steps in order on the recording
// thread: the capture starts at the press, and its blocks wait in a bounded queue until the
// token and the socket are there.

#include "clients/speech_stream.h"
#include "core/clock.h"
#include "pipeline/audio_input.h"
#include "pipeline/question_timings.h"
#include "pipeline/recording.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvora {

class AnswerGate;

// What a session tells whoever runs it, on the session's threads. `serial` names the session.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void session_transcript(std::uint64_t serial, const QString &text, bool final) = 0;
    // The session ends its own recording (a failure, a closed socket, the system's sound
    // gone); true when it was the recording still running, false when a stop came first.
    virtual bool session_ended_recording(std::uint64_t serial) = 0;
    // A stage failed and the session is over: "Ready", then the message.
    virtual void session_failed(std::uint64_t serial, const QString &message) = 0;
    // The recording ended and nothing was said (nor is a screen attached). `reason`: why no
    // words came when the service gave none in time; empty when nothing was heard.
    virtual void session_heard_nothing(std::uint64_t serial, const QString &reason) = 0;
    // Shown as an error; the session goes on to ask what was heard.
    virtual void session_error(std::uint64_t serial, const QString &message) = 0;
    // Shown; the recording goes on.
    virtual void session_warning(std::uint64_t serial, const QString &message) = 0;
    // The screen's text attached while this session recorded (taken once; empty: none).
    virtual QString session_screen(std::uint64_t serial) = 0;
    // The outcome: the question (and the screen's text) to answer with the session's token,
    // or in transcription mode the text for the clipboard.
    virtual void session_asked(std::uint64_t serial, const QString &question, const QString &screen,
                               const QString &token, const QuestionTimings &timings) = 0;
    virtual void session_transcribed(std::uint64_t serial, const QString &text,
                                     const QuestionTimings &timings) = 0;
    // The other side of a call asked something while the recording goes on: `question` is
    // to be answered beside it (the recording thread doesn't wait for the answer). When no
    // answer could be had for it (the service stayed busy), `unanswered` runs, on any thread:
    // the session then asks it again with what comes next. The answer may be a draft, asked
    // before the turn's end is certain: what it shows goes through `gate`, which holds it until
    // the end is confirmed and forgets it when the draft is dropped.
    virtual void session_answer_due(std::uint64_t serial, const QString &question,
                                    const QString &screen, const QString &token,
                                    const QuestionTimings &timings,
                                    std::function<void()> unanswered,
                                    std::shared_ptr<AnswerGate> gate) = 0;
    // The recording ended and everything said in it had been answered already.
    virtual void session_all_answered(std::uint64_t serial) = 0;
};

// What a session reaches outside itself. The worker makes the program's; tests give their own.
struct SessionParts {
    // "granted", "denied" or "unavailable".
    std::function<QString()> permission;
    // A token of the session's kind (`transcription`: speech-to-text only); throws with the
    // reason.
    std::function<QString(bool transcription)> token;
    std::function<std::unique_ptr<AudioInput>(AudioInput::Sink, AudioInput::Failure)> audio;
    std::function<std::shared_ptr<SpeechStream>(const QString &token, SpeechStream::Callbacks)>
        speech;
    // How many captured blocks may wait for the socket; past it the oldest are dropped.
    std::size_t pending_limit = 300;
    // The system's sound going away while recording is a warning and the recording goes on
    // (the microphone is heard beside it, in a session of its own: the other side of a call);
    // this session's part ends, instead of the recording.
    bool outlives_system_sound = false;
};

class RecordingSession : public Recording, public std::enable_shared_from_this<RecordingSession> {
public:
    RecordingSession(SessionListener &listener, std::uint64_t serial, bool transcription_mode,
                     SessionParts parts);
    ~RecordingSession() override;
    RecordingSession(const RecordingSession &) = delete;
    RecordingSession &operator=(const RecordingSession &) = delete;

    void run() override;
    void stop(double at) override;
    void abort() override;
    // The speaker paused where their turn may end: the socket taking the audio is asked for
    // its final now (see SpeechStream::finalize). Any thread; never waits.
    void finalize();

private:
    // The steps, in order. Each returns false when it failed and has reported the failure.
    bool _check_permission(QString &permission);
    bool _start_capture(const QString &permission);
    void _on_system_audio_failure(const QString &reason);
    void _accept(QByteArray block);
    bool _obtain_token();
    QString _fetch_token(); // this session's kind of token; throws with the reason
    bool _connect_socket();
    std::shared_ptr<SpeechStream> _make_client(std::uint64_t generation, const QString &token);
    void _go_live();
    void _wait_for_stop();
    // The service keeps a socket open for `limit` seconds: before that, a new token and socket
    // take over at the old socket's next final (a pause), and the old one is flushed, its last
    // results first. Nothing heard is lost or sent twice: every block goes to one socket.
    void _carry_over(int limit);
    void _take_over_locked();
    // The recording ends at `at`, the first time only (then true); wakes the wait for the stop.
    bool _mark_stopped(double at);
    // The session ends its own recording at once; true when it was still recording.
    bool _end_recording();
    void _release_held();
    void _flush();
    // What a socket's flush left: words it showed but never finalised join the finals, and a
    // service that gave up at work is said.
    void _keep_unfinished(std::uint64_t generation, const FlushResult &flushed);
    QString _choose_question(bool screen_attached);
    QuestionTimings _timings() const;

    // A failed stage: the capture closed, the recording ended, "Ready" and the message.
    void _fail(const QString &message);
    bool _is_abandoned() const;
    void _send(const QByteArray &block);
    // The socket threads' callbacks; `generation` names the socket.
    void _on_socket_error(std::uint64_t generation, const QString &message);
    void _on_partial(std::uint64_t generation, const QString &text);
    void _on_final(std::uint64_t generation, const QString &text);
    void _close_capture();

    SessionListener &_listener; // outlives the session's thread
    const std::uint64_t _serial;
    const bool _transcription_mode;
    const SessionParts _parts;
    QString _token; // recording thread only
    std::atomic<bool> _aborted{false};
    // The question's timings (now_seconds): the press, then the first block (audio thread)
    // and the first partial (socket thread), the rest on the recording thread.
    const double _press_time;
    std::atomic<double> _capture_time{0.0};
    std::atomic<double> _first_partial_time{0.0};
    double _socket_ready_time = 0.0;
    double _flushed_time = 0.0;

    // The fields below; never held across a blocking call or a report. The connections are
    // taken out of their field under it and used outside it.
    mutable std::mutex _mutex;
    std::condition_variable _changed; // the stop came, or the next socket took over
    bool _stopped = false;            // by the press, the session itself or the shutdown
    double _stop_time = 0.0;          // when the recording ended
    QString _accumulated_transcript;  // every final result, each followed by one space
    QString _last_partial;
    std::shared_ptr<SpeechStream> _stt; // the socket that takes the audio now
    std::uint64_t _generation = 0;      // `_stt`'s
    double _socket_opened = 0.0;        // when `_stt` was asked for
    // Carrying over: the next socket, ready to take over; the one it took over from, still
    // finishing; meanwhile the new socket's results are held so that they follow the old
    // one's last finals.
    std::shared_ptr<SpeechStream> _next;
    std::uint64_t _next_generation = 0;
    double _next_opened = 0.0;
    std::shared_ptr<SpeechStream> _retiring;
    std::uint64_t _retiring_generation = 0;
    std::shared_ptr<SpeechStream> _connecting; // the next one, while it opens
    std::shared_ptr<SpeechStream> _finishing;  // the last one, while it flushes
    bool _holding = false;
    QStringList _held_finals;
    QString _held_partial; // the new socket's newest partial since its last final
    // Recording thread: a carry-over that failed (no token, no socket) is tried again at
    // `_carry_retry_at`, each time after twice the wait, until the service's limit.
    double _carry_retry_at = 0.0;
    double _carry_backoff = 0.0;
    bool _flush_gave_up = false; // recording thread: the service was still at work
    bool _abandoned = false;     // the socket failed or the service closed it: nothing more comes

    // Captured blocks waiting for the socket, oldest first; bounded, the oldest dropped.
    std::mutex _pending_mutex;
    std::deque<QByteArray> _pending;
    bool _live = false; // the socket took what waited: blocks now go out at once
    bool _pending_overflowed = false;

    // A moved clock (tests) ends the waits for a carry-over's moment, as the stop does.
    ClockWatch _clock_watch{[this] {
        // Under the mutex: a wait about to begin has read the new time already, or is woken.
        std::lock_guard lock(_mutex);
        _changed.notify_all();
    }};

    // What is heard: made at the press, closed before the session goes.
    const std::unique_ptr<AudioInput> _audio;
};

} // namespace zelvora
