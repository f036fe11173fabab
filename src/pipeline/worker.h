#pragma once
// Worker: runs recording sessions (permission, microphone test, token, speech-to-text,
// capture) and answer generation on threads it owns, and reports to the window only through
// its signals. Its threads post each emission to the GUI thread, where it runs in
// order with the presses (a press takes the window from every earlier question); the worker
// joins them all before it goes.

#include "clients/claude.h"
#include "clients/stt.h"
#include "core/constants.h"
#include "core/mailbox.h"
#include "pipeline/audio_input.h"
#include "pipeline/prompt_ahead.h"
#include "pipeline/question_timings.h"
#include "pipeline/recording_session.h"
#include "pipeline/thread_set.h"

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

// Seconds on the steady clock: the stop time and the answer's timings.
double now_seconds();

// A session reports to the worker through SessionListener, on the session's threads; the
// worker alone decides which session is the latest and what reaches the window.
class Worker : public QObject, private SessionListener {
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
    void status_changed(const QString &status);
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
    // What a session reaches: the permission probe, tokens, its capture of `kind` and its
    // sockets.
    SessionParts _session_parts(const QString &kind, std::optional<int> device_index) const;

    // One generation of an answer on the calling thread (a session's recording thread or a
    // regenerate thread). `stop_time` is when the question was asked (0: now). `view` is the
    // serial of the session that asked, or of the regenerate press.
    // `screen`: text read from the screen that goes with it (empty: none). `again`: the
    // question is asked once more (regenerate), so its earlier answer is no turn before it.
    // A newer answer in the same view (the next question of a call) takes the window from it.
    // At its end the status is "Recording..." while the session that asked still records.
    // `number`: the answer's place, taken by _begin_answer when the question was asked
    // (0: taken now). `unanswered`: a call's automatic answer, asked again while the service
    // is busy; when none could be had, this runs (the call asks its words again later).
    // `gate`: a call's drafted answer, whose window emissions (and its turn in the
    // conversation and the session file) wait there until the turn's end is confirmed; a
    // dropped draft leaves no trace.
    void _generate_answer(const QString &question, const QString &token, QuestionTimings timings,
                          std::uint64_t view, const QString &screen = {}, bool again = false,
                          std::uint64_t number = 0, std::function<void()> unanswered = {},
                          std::shared_ptr<AnswerGate> gate = {});
    // The newest answer takes the place of every older one still streaming: those are
    // stopped, and their turns (the question and the answer so far, marked as cut) go into
    // the conversation now, before the newer question's history is taken. Drafts never shown
    // leave no turn: they are returned, to be dropped once `_mutex` is let go. Under `_mutex`.
    std::vector<std::shared_ptr<AnswerGate>> _supersede_older_locked(std::uint64_t view,
                                                                     std::uint64_t number);
    // The question regenerate and read-aloud go back to, with its screen and token.
    void _keep_question(const QString &question, const QString &screen, const QString &token);
    // Numbers an answer in `view` and counts it as streaming: the newest question asked is the
    // newest answer, whichever thread starts first.
    std::uint64_t _begin_answer(std::uint64_t view);
    // The question and answer kept as the conversation's newest turn, unless a new
    // conversation began since `conversation` (its number when the question was asked). A
    // `cut` answer broke off: the next question's context says so.
    void _remember_turn(std::uint64_t conversation, const QString &question, const QString &answer,
                        bool again, bool cut);
    // What the session file records as the question: a screen's attachment is marked, its
    // text left out unless the user keeps it.
    QString _recorded_question(const QString &question, const QString &screen) const;
    // Logs a question's timings (once) and keeps them as the last.
    void _log_timings(const QuestionTimings &timings);
    // Tells the service the next question's settings and context, with `token`. Any thread.
    void _read_prompt_ahead(const QString &token) const;
    // Logs the timings still waiting for a paint that will not come now.
    void _settle_unpainted();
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
    void _feed_answer(const std::shared_ptr<LatestText> &feed, std::uint64_t view,
                      std::uint64_t number, const QString &answer, AnswerGate *gate);
    bool _owns_view(std::uint64_t view) const { return _view_owner == view; }
    // Whether `answer` is the newest answer started in `view` (or `view` has no newer one).
    // Under `_mutex`.
    bool _newest_locked(std::uint64_t view, std::uint64_t answer) const;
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
    std::unique_ptr<PromptAhead> _prompt_ahead;   // at each press's token and mode change
    // The serial of the session that is recording, 0 when none is: the stop press and a
    // session that ends its own recording each take it once.
    std::atomic<std::uint64_t> _recording_serial{0};
    std::atomic<bool> _shutting_down{false};
    // Who owns the window's status, transcript and answer: the serial of the latest session,
    // or of the latest regenerate press. Written on the GUI thread only.
    std::atomic<std::uint64_t> _view_owner{0};
    std::atomic<std::uint64_t> _serials{0};
    // GUI thread: the latest session, and every session that may still run (for shutdown).
    std::shared_ptr<Recording> _session;
    std::vector<std::weak_ptr<Recording>> _live_sessions;

    // The fields below; never held across a blocking call or a signal emission.
    mutable std::mutex _mutex;
    QString _last_transcript;
    QString _last_screen; // the screen's text that went with the last question
    QString _current_token;
    // The conversation: its earlier turns, oldest first, and its number (a new one, a new
    // number, so that an answer still streaming for the old one is not kept in the new).
    QVector<AnswerTurn> _conversation;
    std::uint64_t _conversation_number = 0;
    // The screen's text attached to the recording session `_screen_serial`.
    QString _session_screen;
    std::uint64_t _screen_serial = 0;
    // The answer on show whose first words are still to be painted, and its timings.
    std::uint64_t _awaiting_paint = 0;
    QuestionTimings _paint_timings;
    QuestionTimings _last_timings;
    std::uint64_t _answers = 0; // numbers every answer started
    // An answer still streaming.
    struct Streaming {
        std::uint64_t view = 0, number = 0;
        std::shared_ptr<std::atomic<bool>> stop; // a newer answer took its place
        std::uint64_t conversation = 0;          // the conversation it was asked in
        QString question;                        // as it goes into the conversation
        QString so_far;                          // the answer's text so far
        bool superseded = false;                 // stopped; its turn is kept already
        std::shared_ptr<AnswerGate> gate;        // a draft's (none: shown as it comes)
        bool shown = false;                      // a draft whose turn's end was confirmed
    };
    std::vector<Streaming> _streaming;
    Streaming *_streaming_locked(std::uint64_t view, std::uint64_t number);
    // The newest view an answer started in, and that answer's number: within a view (a call's
    // questions) the newest answer alone writes to the window.
    std::uint64_t _newest_view = 0;
    std::uint64_t _newest_number = 0;

    ThreadSet _threads; // every recording and regenerate thread; last, so it joins first
};

} // namespace zelvora
