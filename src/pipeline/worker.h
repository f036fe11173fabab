#pragma once
// Worker: the window's way into the pipeline. Each press starts a recording session
// (RecordingSession, or a CallSession for both sides of a call) on a thread it owns, each
// question goes to its Answers, and it reports to the window only through its signals. Its
// threads post each emission to the GUI thread, where it runs in order with the presses (a
// press takes the window from every earlier question); the worker joins them all before it
// goes.

#include "clients/claude.h"
#include "clients/stt.h"
#include "core/constants.h"
#include "core/mailbox.h"
#include "pipeline/answers.h"
#include "pipeline/audio_input.h"
#include "pipeline/prompt_ahead.h"
#include "pipeline/question_timings.h"
#include "pipeline/recording_session.h"
#include "pipeline/thread_set.h"
#include "pipeline/worker_status.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvora {

class BackendClient;
class DeviceStore;

// Where the worker's clients go; the program keeps the defaults, tests point them at a
// test service and shorten the waits.
struct WorkerOptions {
    QString base_url = BASE_URL;
    QString ca_bundle = CA_BUNDLE;
    SttOptions stt;
    std::function<QString()> permission; // empty: the platform's microphone permission probe
    // How much captured audio may wait for the socket (at the press the token and the
    // handshake are still on their way); past it the oldest blocks are dropped.
    double pending_audio_seconds = 30.0;
    // Tests only: runs on the recording thread right after the capture stream has started.
    std::function<void()> after_capture_start;
    // Tests only: runs on the recording thread when the system sound's capture has opened,
    // before the session publishes it.
    std::function<void()> after_system_open;
    // Off only to measure what it removes: with "both" the microphone goes through the echo
    // canceller, the system sound its reference.
    bool echo_cancellation = true;
    // Tests only: what a session hears and the speech-to-text connection it speaks to, in
    // place of the capture chosen in the settings and the service's socket (empty: those).
    std::function<std::unique_ptr<AudioInput>(const QString &kind, std::optional<int> device,
                                              AudioInput::Sink, AudioInput::Failure)>
        audio;
    std::function<std::shared_ptr<SpeechStream>(const QString &token, SpeechStream::Callbacks)>
        speech;
};

class AnswerGate;
class LatestText;
class ScreenReader;
class TtsClient;
class TtsPlayer;

// A session reports to the worker through SessionListener, on the session's threads, and an
// answer through AnswerListener, on its own; the worker turns both into its signals, and its
// Answers decide which question owns the window.
class Worker : public QObject, private SessionListener, private AnswerListener {
    Q_OBJECT
public:
    Worker(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
           WorkerOptions options = WorkerOptions(), QObject *parent = nullptr);
    // Shuts down (once) and joins every thread the worker started.
    ~Worker() override;

    void start_recording(std::optional<int> device_index, bool transcription_mode = false);
    void stop_recording();
    // Ends every session, aborts every transfer and joins every thread. Runs once; later
    // calls return at once.
    void shutdown();
    void regenerate();
    // Later questions travel without the earlier ones of this conversation. GUI thread.
    void new_conversation();
    // The earlier turns the next question travels with, oldest first.
    QVector<AnswerTurn> conversation() const;
    // Text read from the screen: while recording it goes with the question being spoken;
    // otherwise what the screen asks is answered at once, like a spoken question. GUI thread.
    void ask_with_screen(const QString &screen_text);
    // Reads the text of a screenshot on a thread of the worker's; screen_read follows.
    void read_screen(const QImage &image);
    void play_tts(const QString &answer);
    void stop_tts();
    // The answer mode changed: the service reads the next question's prompt ahead (with the
    // latest token; none yet: the press does it). GUI thread.
    void read_prompt_ahead();

    bool is_recording() const;
    bool is_playing() const;

    // The window painted the first words of the answer it shows: that question's timings are
    // complete and go to the log. GUI thread.
    void answer_painted();
    // The last question's timings that reached the log.
    QuestionTimings last_timings() const;

signals:
    void transcript_partial(const QString &text);
    void transcript_final(const QString &text);
    void answer_chunk(const QString &text);
    void answer_done();
    // Each generation's own record, just before its answer_done: its question, its whole
    // answer (or the part that arrived) and, when the stream failed, the failure's text.
    void answer_ended(const QString &question, const QString &answer, const QString &failure);
    void transcription_copied(const QString &text);
    // What the worker is doing now; the window puts it into its words.
    void status_changed(zelvora::WorkerStatus status);
    void error_occurred(const QString &message);
    // Something failed that doesn't end the recording (the system's sound in "both"): shown,
    // and the recording goes on.
    void warning_occurred(const QString &message);
    // A screenshot's text, or why none could be read (empty text, failure set).
    void screen_read(const QString &text, const QString &failure);
    // Reading aloud started (a press) or ended (a second press, its end, a failure).
    void playing_changed(bool playing);

private:
    // SessionListener: a session's reports, turned into the worker's signals.
    void session_transcript(std::uint64_t serial, const QString &text, bool final) override;
    bool session_ended_recording(std::uint64_t serial) override;
    void session_failed(std::uint64_t serial, const QString &message) override;
    void session_heard_nothing(std::uint64_t serial, const QString &reason) override;
    void session_error(std::uint64_t serial, const QString &message) override;
    void session_warning(std::uint64_t serial, const QString &message) override;
    QString session_screen(std::uint64_t serial) override;
    void session_asked(std::uint64_t serial, const QString &question, const QString &screen,
                       const QString &token, const QuestionTimings &timings) override;
    void session_transcribed(std::uint64_t serial, const QString &text,
                             const QuestionTimings &timings) override;
    void session_answer_due(std::uint64_t serial, const QString &question, const QString &screen,
                            const QString &token, const QuestionTimings &timings,
                            std::function<void()> unanswered,
                            std::shared_ptr<AnswerGate> gate) override;
    void session_all_answered(std::uint64_t serial) override;
    // AnswerListener: what an answer shows, turned into the worker's signals. At its end the
    // status is "Recording..." while the session that asked still records.
    void answer_begins(std::uint64_t view, std::uint64_t number) override;
    void answer_text(std::uint64_t view, std::uint64_t number,
                     std::shared_ptr<LatestText> feed) override;
    void answer_recorded(const QString &question, const QString &answer,
                         const QString &ended_by) override;
    void answer_finished(std::uint64_t view, std::uint64_t number, const QString &failure) override;
    // What a session reaches: the permission probe, tokens, its capture of `kind` and its
    // sockets.
    SessionParts _session_parts(const QString &kind, std::optional<int> device_index) const;

    // Tells the service the next question's settings and context, with `token`. Any thread.
    void _read_prompt_ahead(const QString &token) const;
    // Runs `emit_it` on the worker's own thread (the GUI thread), in order with the presses,
    // when `view` still owns the window there; otherwise `otherwise`, if given. A press takes
    // the window from every earlier question: a signal of theirs that is on its way then
    // finds it gone and is dropped, never shown under the new question.
    void _emit_if_current(std::uint64_t view, std::function<void()> emit_it,
                          std::function<void()> otherwise = {});
    // As _emit_if_current, and only while `answer` is the newest answer started in `view`.
    void _emit_if_newest(std::uint64_t view, std::uint64_t answer, std::function<void()> emit_it,
                         std::function<void()> otherwise = {});
    // Runs `emit_it` on the worker's own thread, in order with every other signal: the
    // worker's signals all leave from the GUI thread, whoever raised them.
    void _post(std::function<void()> emit_it);
    // A new serial for a session or a regenerate press.
    std::uint64_t _next_serial() { return ++_serials; }
    // "Ready" and then the error, or only a log line when `view` no longer owns the window.
    void _report_failure(std::uint64_t view, const QString &message);

    // Every emission's way to the GUI thread (see _post).
    Mailbox _mailbox;
    std::shared_ptr<DeviceStore> _store;
    std::shared_ptr<BackendClient> _backend;
    WorkerOptions _options;
    std::shared_ptr<ClaudeClient> _claude;
    std::shared_ptr<TtsClient> _tts_client;
    std::unique_ptr<TtsPlayer> _tts_player;
    std::shared_ptr<ScreenReader> _screen_reader; // its languages load at the first screen
    // Every answer, the window's owner, the conversation and the timings.
    Answers _answers;
    std::unique_ptr<PromptAhead> _prompt_ahead; // at each press's token and mode change
    // The serial of the session that is recording, 0 when none is: the stop press and a
    // session that ends its own recording each take it once.
    std::atomic<std::uint64_t> _recording_serial{0};
    std::atomic<bool> _shutting_down{false};
    std::atomic<std::uint64_t> _serials{0};
    // GUI thread: the latest session, and every session that may still run (for shutdown).
    std::shared_ptr<Recording> _session;
    std::vector<std::weak_ptr<Recording>> _live_sessions;

    // The fields below; never held across a blocking call or a signal emission.
    mutable std::mutex _mutex;
    // The screen's text attached to the recording session `_screen_serial`.
    QString _session_screen;
    std::uint64_t _screen_serial = 0;

    ThreadSet _threads; // every recording and regenerate thread; last, so it joins first
};

} // namespace zelvora
