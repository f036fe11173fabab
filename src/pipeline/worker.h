#pragma once
// Worker: runs recording sessions (permission, microphone test, token, speech-to-text,
// capture) and answer generation on threads it owns, and reports to the window only through
// its seven signals. Its threads emit those signals on it directly: the worker joins them
// all before it goes.

#include "clients/stt.h"
#include "core/constants.h"
#include "pipeline/thread_set.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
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
};

class ClaudeClient;
class RecordingSession;
class TtsClient;
class TtsPlayer;

// Seconds on the steady clock: the stop time and the answer's timings.
double now_seconds();

class Worker : public QObject {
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
    void play_tts(const QString &answer);
    void stop_tts();

    bool is_recording() const;
    bool is_playing() const;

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

private:
    friend class RecordingSession;

    // One generation of an answer on the calling thread (a session's recording thread or a
    // regenerate thread). `stop_time` is when the question was asked (0: now).
    // `owner` is the session that asked (null for a regenerated answer).
    void _generate_answer(const QString &question, const QString &token, double stop_time,
                          const RecordingSession *owner);
    // False while a newer session records than `owner` (null: any session): an older
    // session's outcome must not change what the window shows for the newer one.
    bool _outcome_visible(const RecordingSession *owner) const;
    // "Ready" and then the error, or only a log line when the outcome is not visible.
    void _report_failure(const RecordingSession *owner, const QString &message);

    std::shared_ptr<DeviceStore> _store;
    std::shared_ptr<BackendClient> _backend;
    WorkerOptions _options;
    std::shared_ptr<ClaudeClient> _claude;
    std::shared_ptr<TtsClient> _tts_client;
    std::unique_ptr<TtsPlayer> _tts_player;
    std::atomic<bool> _recording{false};
    std::atomic<double> _stop_time{0.0};
    std::atomic<bool> _shutting_down{false};

    // The fields below; never held across a blocking call or a signal emission.
    mutable std::mutex _mutex;
    std::condition_variable _stop_changed;      // the running session's wait for the stop
    std::shared_ptr<RecordingSession> _session; // the latest session: stream, client, transcript
    std::vector<std::weak_ptr<RecordingSession>> _live_sessions; // for shutdown
    QString _last_transcript;
    QString _current_token;

    ThreadSet _threads; // every recording and regenerate thread; last, so it joins first
};

} // namespace zelvora
