#include "pipeline/worker.h"

#include "clients/backend.h"
#include "clients/claude.h"
#include "clients/tts.h"
#include "core/audio.h"
#include "core/logging.h"
#include "core/store.h"
#include "pipeline/mic_permission.h"
#include "pipeline/worker_signals.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zelvora {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString what(const std::exception &e) { return QString::fromUtf8(e.what()); }

struct Capture;

// One recording session's own state: a finishing session never touches a newer one's.
struct Session {
    QString accumulated_transcript; // every final result, each followed by one space
    QString last_partial;
    bool transcription_mode = false;
    PaStream *stream = nullptr;
    Capture *capture = nullptr; // the callback's context, freed after the stream closes
    std::shared_ptr<DeepgramSTTClient> stt;
};

} // namespace

struct Worker::Core {
    std::shared_ptr<DeviceStore> store;
    std::shared_ptr<BackendClient> backend;
    WorkerOptions options;
    std::shared_ptr<ClaudeClient> claude;
    std::shared_ptr<TtsClient> tts_client;
    std::shared_ptr<TtsPlayer> tts_player;
    std::shared_ptr<WorkerSignals> relay;

    std::atomic<bool> recording{false};
    std::atomic<double> stop_time{0.0};

    std::mutex mutex; // the fields below; never held across a blocking call or an emission
    std::shared_ptr<Session> session; // the latest session
    QString last_transcript;
    QString current_token;
    std::shared_ptr<Event> work_thread_done; // of the latest recording thread

    bool is_latest(const std::shared_ptr<Session> &s) {
        std::lock_guard lock(mutex);
        return session == s;
    }
    // A failed stage: the flag (if this is still the running session), "Ready", the message.
    void fail(const std::shared_ptr<Session> &s, const QString &message) {
        if (is_latest(s))
            recording = false;
        emit relay->status_changed(QStringLiteral("Ready"));
        emit relay->error_occurred(message);
    }
};

namespace {

struct Capture {
    std::shared_ptr<Worker::Core> core;
    std::shared_ptr<Session> session;
};

QString flags_text(PaStreamCallbackFlags flags) {
    QStringList names;
    if (flags & paInputUnderflow)
        names << QStringLiteral("input underflow");
    if (flags & paInputOverflow)
        names << QStringLiteral("input overflow");
    if (flags & paOutputUnderflow)
        names << QStringLiteral("output underflow");
    if (flags & paOutputOverflow)
        names << QStringLiteral("output overflow");
    if (flags & paPrimingOutput)
        names << QStringLiteral("priming output");
    return names.join(QStringLiteral(", "));
}

// The capture callback, every 100 ms on PortAudio's audio thread.
int audio_callback(const void *input, void *, unsigned long frames,
                   const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags status, void *data) {
    auto *capture = static_cast<Capture *>(data);
    if (status)
        qCWarning(lcWorker).noquote() << QStringLiteral("Audio status: %1").arg(flags_text(status));
    if (!capture->core->recording || !input)
        return paContinue;
    std::shared_ptr<DeepgramSTTClient> stt;
    {
        std::lock_guard lock(capture->core->mutex);
        stt = capture->session->stt;
    }
    if (stt) {
        try {
            stt->send_audio(QByteArray(static_cast<const char *>(input),
                                       static_cast<qsizetype>(frames * CHANNELS * 2)));
        } catch (...) {
        }
    }
    return paContinue;
}

PaStreamParameters input_parameters(std::optional<int> device_index) {
    PaStreamParameters p{};
    p.device = device_index ? *device_index : Pa_GetDefaultInputDevice();
    if (p.device == paNoDevice)
        throw std::runtime_error("no default input device");
    const PaDeviceInfo *info = Pa_GetDeviceInfo(p.device);
    if (!info)
        throw std::runtime_error("invalid input device " + std::to_string(p.device));
    p.channelCount = CHANNELS;
    p.sampleFormat = paInt16;
    p.suggestedLatency = info->defaultLowInputLatency;
    return p;
}

void check(PaError err) {
    if (err != paNoError)
        throw std::runtime_error(Pa_GetErrorText(err));
}

// Takes the session's stream out of it under the mutex, then stops and closes it outside,
// so that every stream is stopped and closed exactly once.
void close_stream(Worker::Core &core, Session &session) {
    PaStream *stream = nullptr;
    Capture *capture = nullptr;
    {
        std::lock_guard lock(core.mutex);
        std::swap(stream, session.stream);
        std::swap(capture, session.capture);
    }
    if (stream) {
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
    delete capture; // the callback no longer runs
}

void generate_answer(const std::shared_ptr<Worker::Core> &core, const QString &question) {
    WorkerSignals &out = *core->relay;
    emit out.status_changed(QStringLiteral("Thinking..."));
    emit out.answer_chunk(QString());
    double expected = 0.0;
    core->stop_time.compare_exchange_strong(expected, now_seconds());
    bool first_chunk = true;
    QString token;
    {
        std::lock_guard lock(core->mutex);
        token = core->current_token;
    }
    const QString result = core->claude->stream_answer(
        question, core->store->device_id(), token, core->store->language(),
        core->store->answer_mode(), core->store->answer_length(),
        [&](const QString &answer) {
            if (first_chunk) {
                first_chunk = false;
                qCInfo(lcWorker).noquote()
                    << QStringLiteral("First answer chunk latency: %1s")
                           .arg(now_seconds() - core->stop_time, 0, 'f', 2);
            }
            emit out.answer_chunk(answer);
        },
        {},
        [&](const QString &message) {
            emit out.error_occurred(QStringLiteral("Claude: %1").arg(message));
            emit out.status_changed(QStringLiteral("Ready"));
        });
    if (!result.isEmpty())
        qCInfo(lcWorker).noquote() << QStringLiteral("Total answer latency: %1s")
                                          .arg(now_seconds() - core->stop_time, 0, 'f', 2);
    emit out.answer_done();
    emit out.status_changed(QStringLiteral("Ready"));
    core->stop_time = 0.0;
}

std::optional<AuthorizeResult> try_authorize(const std::shared_ptr<Worker::Core> &core,
                                             const std::shared_ptr<Session> &session,
                                             bool transcription) {
    try {
        const QString device = core->store->device_id();
        AuthorizeResult result = transcription ? core->backend->authorize_stt(device)
                                               : core->backend->authorize(device);
        std::lock_guard lock(core->mutex);
        core->current_token = result.token;
        return result;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote()
            << QStringLiteral("%1: %2")
                   .arg(transcription ? QStringLiteral("STT authorization error")
                                      : QStringLiteral("Authorization error"),
                        what(e));
        core->fail(session, QStringLiteral("Auth: %1").arg(what(e)));
        return std::nullopt;
    }
}

void recording_thread(std::shared_ptr<Worker::Core> core, std::shared_ptr<Session> session,
                      std::optional<int> device_index) {
    WorkerSignals &out = *core->relay;

    // 1. Permission.
    const QString permission =
        core->options.permission ? core->options.permission() : ensure_microphone_permission();
    if (permission == QLatin1String("denied")) {
        core->fail(session, get_permission_error_message());
        return;
    }

    // 2, 3. The microphone, tried once without a callback.
    try {
        ensure_portaudio();
        const PaStreamParameters params = input_parameters(device_index);
        PaStream *test = nullptr;
        check(Pa_OpenStream(&test, &params, nullptr, SAMPLE_RATE, CHUNK_SIZE, paClipOff, nullptr,
                            nullptr));
        const PaError started = Pa_StartStream(test);
        const PaError stopped = started == paNoError ? Pa_StopStream(test) : paNoError;
        const PaError closed = Pa_CloseStream(test);
        check(started);
        check(stopped);
        check(closed);
        qCInfo(lcWorker).noquote() << QStringLiteral("Microphone access verified");
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("Microphone access failed: %1").arg(what(e));
#ifdef Q_OS_MACOS
        if (permission == QLatin1String("unavailable")) {
            core->fail(session, get_permission_error_message());
            return;
        }
#endif
        core->fail(session, QStringLiteral("Mikrofon: %1").arg(what(e)));
        return;
    }

    // 4. The query token.
    const auto token = try_authorize(core, session, session->transcription_mode);
    if (!token)
        return;

    // 5. The speech-to-text client. Its callbacks hold the core and the session weakly.
    std::weak_ptr<Worker::Core> weak_core = core;
    std::weak_ptr<Session> weak_session = session;
    auto stt = std::make_shared<DeepgramSTTClient>(
        core->store->device_id(), token->token, core->store->language(),
        [weak_core, weak_session](const QString &text) {
            auto c = weak_core.lock();
            auto s = weak_session.lock();
            if (!c || !s)
                return;
            QString partial;
            {
                std::lock_guard lock(c->mutex);
                s->last_partial = s->accumulated_transcript + text;
                partial = s->last_partial.trimmed();
            }
            emit c->relay->transcript_partial(partial);
        },
        [weak_core, weak_session](const QString &text) {
            auto c = weak_core.lock();
            auto s = weak_session.lock();
            if (!c || !s)
                return;
            QString finals;
            {
                std::lock_guard lock(c->mutex);
                s->accumulated_transcript += text + u' ';
                finals = s->accumulated_transcript.trimmed();
            }
            emit c->relay->transcript_final(finals);
        },
        [weak_core](const QString &message) {
            if (auto c = weak_core.lock())
                emit c->relay->error_occurred(QStringLiteral("Deepgram: %1").arg(message));
        },
        core->options.stt);
    {
        std::lock_guard lock(core->mutex);
        session->stt = stt;
    }
    try {
        stt->connect();
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("STT connection error: %1").arg(what(e));
        core->fail(session, QStringLiteral("STT: %1").arg(what(e)));
        return;
    }

    // 6. The capture stream.
    try {
        const PaStreamParameters params = input_parameters(device_index);
        auto *capture = new Capture{core, session};
        PaStream *stream = nullptr;
        const PaError opened = Pa_OpenStream(&stream, &params, nullptr, SAMPLE_RATE, CHUNK_SIZE,
                                             paClipOff, audio_callback, capture);
        if (opened != paNoError) {
            delete capture;
            check(opened);
        }
        {
            std::lock_guard lock(core->mutex);
            session->stream = stream;
            session->capture = capture;
        }
        const PaError started = Pa_StartStream(stream);
        if (started != paNoError) {
            close_stream(*core, *session); // opened but not started: closed at once
            check(started);
        }
        qCInfo(lcWorker).noquote() << QStringLiteral("Audio stream opened (device=%1)")
                                          .arg(device_index ? QString::number(*device_index)
                                                            : QStringLiteral("None"));
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("Audio stream error: %1").arg(what(e));
        if (core->is_latest(session))
            core->recording = false;
        stt->disconnect();
        emit out.status_changed(QStringLiteral("Ready"));
        emit out.error_occurred(QStringLiteral("Audio: %1").arg(what(e)));
        return;
    }

    // 7. Recording, until the stop (or a newer session takes over).
    while (core->recording && core->is_latest(session))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // 8, 9. Close the capture, flush the transcript.
    close_stream(*core, *session);
    std::shared_ptr<DeepgramSTTClient> finishing;
    {
        std::lock_guard lock(core->mutex);
        std::swap(finishing, session->stt);
    }
    if (finishing)
        finishing->finish_and_disconnect();

    // 10. The question.
    QString question;
    {
        std::lock_guard lock(core->mutex);
        question = session->accumulated_transcript.trimmed();
        if (question.isEmpty())
            question = session->last_partial.trimmed();
    }
    if (question.isEmpty()) {
        emit out.status_changed(QStringLiteral("Ready"));
        emit out.error_occurred(QStringLiteral("No speech detected. Try again."));
        return;
    }
    {
        std::lock_guard lock(core->mutex);
        core->last_transcript = question;
    }
    emit out.transcript_final(question);

    // 12.
    if (session->transcription_mode) {
        emit out.transcription_copied(question);
        emit out.status_changed(QStringLiteral("Ready"));
        return;
    }
    generate_answer(core, question);
}

} // namespace

Worker::Worker(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
               WorkerOptions options, QObject *parent)
    : QObject(parent), _core(std::make_shared<Core>()) {
    Core &c = *_core;
    c.store = std::move(store);
    c.backend = std::move(backend);
    c.options = std::move(options);
    c.claude = std::make_shared<ClaudeClient>(c.options.base_url, 60, c.options.ca_bundle);
    c.tts_client = std::make_shared<TtsClient>(c.options.base_url, 30, c.options.ca_bundle);
    c.tts_player = std::make_shared<TtsPlayer>(c.tts_client);
    // Deleted on the GUI thread's loop once the last background thread lets go of it.
    c.relay = std::shared_ptr<WorkerSignals>(new WorkerSignals,
                                               [](WorkerSignals *s) { s->deleteLater(); });
    WorkerSignals *s = c.relay.get();
    connect(s, &WorkerSignals::transcript_partial, this, &Worker::transcript_partial);
    connect(s, &WorkerSignals::transcript_final, this, &Worker::transcript_final);
    connect(s, &WorkerSignals::answer_chunk, this, &Worker::answer_chunk);
    connect(s, &WorkerSignals::answer_done, this, &Worker::answer_done);
    connect(s, &WorkerSignals::transcription_copied, this, &Worker::transcription_copied);
    connect(s, &WorkerSignals::status_changed, this, &Worker::status_changed);
    connect(s, &WorkerSignals::error_occurred, this, &Worker::error_occurred);
}

Worker::~Worker() { shutdown(); }

bool Worker::is_recording() const { return _core->recording; }
bool Worker::is_playing() const { return _core->tts_player->is_playing(); }

void Worker::start_recording(std::optional<int> device_index, bool transcription_mode) {
    if (_core->recording)
        return;
    _core->recording = true;
    auto session = std::make_shared<Session>();
    session->transcription_mode = transcription_mode;
    auto done = std::make_shared<Event>();
    {
        std::lock_guard lock(_core->mutex);
        _core->session = session;
        _core->work_thread_done = done;
    }
    emit status_changed(QStringLiteral("Recording..."));
    std::thread([core = _core, session, device_index, done] {
        recording_thread(core, session, device_index);
        done->set();
    }).detach();
}

void Worker::stop_recording() {
    if (!_core->recording)
        return;
    _core->recording = false;
    _core->stop_time = now_seconds();
    emit status_changed(QStringLiteral("Thinking..."));
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(_core->mutex);
        session = _core->session;
    }
    if (session)
        close_stream(*_core, *session);
}

void Worker::shutdown() {
    _core->recording = false;
    _core->tts_player->stop();
    std::shared_ptr<Session> session;
    std::shared_ptr<Event> done;
    {
        std::lock_guard lock(_core->mutex);
        session = _core->session;
        done = _core->work_thread_done;
    }
    if (session) {
        close_stream(*_core, *session);
        std::shared_ptr<DeepgramSTTClient> stt;
        {
            std::lock_guard lock(_core->mutex);
            stt = session->stt;
        }
        if (stt)
            stt->disconnect();
    }
    if (done)
        done->wait_for(std::chrono::seconds(2));
}

void Worker::regenerate() {
    QString question;
    {
        std::lock_guard lock(_core->mutex);
        question = _core->last_transcript;
    }
    if (question.isEmpty())
        return;
    std::thread([core = _core, question] { generate_answer(core, question); }).detach();
}

void Worker::play_tts(const QString &answer) {
    if (_core->tts_player->is_playing()) {
        _core->tts_player->stop();
        return;
    }
    QString token;
    {
        std::lock_guard lock(_core->mutex);
        token = _core->current_token;
    }
    _core->tts_player->start(answer, _core->store->language(), _core->store->device_id(), token);
}

void Worker::stop_tts() { _core->tts_player->stop(); }

} // namespace zelvora

