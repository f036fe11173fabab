#include "pipeline/recording_session.h"

#include "clients/backend.h"
#include "clients/stt.h"
#include "core/audio.h"
#include "core/logging.h"
#include "core/store.h"
#include "pipeline/audio_mixer.h"
#include "pipeline/mic_permission.h"
#include "pipeline/worker.h"
#include "platform/system_audio.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zelvora {

namespace {

QString what(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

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

// The capture callback, every 100 ms on PortAudio's audio thread. The session outlives its
// stream: it closes the stream before it goes.
int audio_callback(const void *input, void *, unsigned long frames,
                   const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags status, void *data) {
    if (status)
        qCWarning(lcWorker).noquote() << QStringLiteral("Audio status: %1").arg(flags_text(status));
    static_cast<RecordingSession *>(data)->deliver_block(input, frames);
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

} // namespace

RecordingSession::RecordingSession(Worker &worker, std::uint64_t serial,
                                   std::optional<int> device_index, bool transcription_mode)
    : _worker(worker)
    , _serial(serial)
    , _device_index(device_index)
    , _transcription_mode(transcription_mode)
    , _press_time(now_seconds())
    , _pending_limit(static_cast<size_t>(
          std::max(1.0, worker._options.pending_audio_seconds * 1000.0 / CHUNK_MS))) {}

RecordingSession::~RecordingSession() {
    close_capture();
}

void RecordingSession::run() {
    // The capture starts first, at the press: what is said while the token and the socket
    // are still on their way waits in the pending queue instead of being lost.
    QString permission;
    if (!_check_permission(permission) || !_start_capture(permission))
        return;
    if (_worker._shutting_down || !_obtain_token() || _worker._shutting_down ||
        !_connect_socket()) {
        close_capture(); // failures have closed it already; a shutdown not
        return;
    }
    // A socket that failed at once has ended the recording: the steps below then close it and
    // find nothing to ask.
    _go_live();
    _wait_for_stop();
    _flush();
    const QString question = _choose_question();
    if (question.isEmpty() || _worker._shutting_down) // a closing program asks nothing more
        return;
    if (_transcription_mode) {
        _worker._log_timings(_timings());
        // The clipboard gets what was said even after a newer press; the status is the
        // newer question's.
        _worker._post([w = &_worker, question] { emit w->transcription_copied(question); });
        _worker._emit_if_current(
            _serial, [w = &_worker] { emit w->status_changed(QStringLiteral("Ready")); });
        return;
    }
    _answer(question);
}

bool RecordingSession::_is_abandoned() const {
    std::lock_guard lock(_worker._mutex);
    return _abandoned;
}

bool RecordingSession::_is_latest() const {
    std::lock_guard lock(_worker._mutex);
    return _worker._session.get() == this;
}

void RecordingSession::_fail(const QString &message) {
    close_capture(); // the microphone is off before the window hears of the failure
    if (_is_latest())
        _worker._recording = false;
    _worker._report_failure(_serial, message);
}

// A socket error or a close by the service while this session records ends the recording,
// as a stop press would: the window has turned to its not-recording look, so the microphone
// must not go on behind it. What was heard until then still becomes the question.
void RecordingSession::_on_socket_error(const QString &message) {
    bool ended = false;
    {
        std::lock_guard lock(_worker._mutex);
        _abandoned = true; // the flush has nothing to wait for
        if (_worker._session.get() == this && _worker._recording) {
            _worker._recording = false;
            ended = true;
        }
    }
    if (ended) {
        _stop_time = now_seconds();
        _worker._stop_changed.notify_all();
    }
    const QString shown = QStringLiteral("Deepgram: %1").arg(message);
    _worker._emit_if_current(
        _serial, [w = &_worker, shown] { emit w->error_occurred(shown); },
        [message] {
            qCWarning(lcWorker).noquote()
                << QStringLiteral("An earlier session's socket failed after a newer press: %1")
                       .arg(message);
        });
    if (ended) {
        qCWarning(lcWorker).noquote() << QStringLiteral(
            "Recording ended by the speech-to-text socket; what was heard is the question");
        close_capture();
    }
}

bool RecordingSession::_check_permission(QString &permission) {
    permission = _worker._options.permission ? _worker._options.permission()
                                             : ensure_microphone_permission();
    if (permission == QLatin1String("denied")) {
        _fail(get_permission_error_message());
        return false;
    }
    return true;
}

bool RecordingSession::_obtain_token() {
    try {
        const QString device = _worker._store->device_id();
        const AuthorizeResult result = _transcription_mode ? _worker._backend->authorize_stt(device)
                                                           : _worker._backend->authorize(device);
        _token = result.token;
        std::lock_guard lock(_worker._mutex);
        _worker._current_token = result.token;
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("%1: %2").arg(
            _transcription_mode ? QStringLiteral("STT authorization error")
                                : QStringLiteral("Authorization error"),
            what(e));
        _fail(QStringLiteral("Auth: %1").arg(what(e)));
        return false;
    }
}

namespace {
// Sets `moment` to now if it is still unset.
void stamp_once(std::atomic<double> &moment) {
    double unset = 0.0;
    if (moment == unset)
        moment.compare_exchange_strong(unset, now_seconds());
}
} // namespace

void RecordingSession::_on_partial(const QString &text) {
    stamp_once(_first_partial_time);
    QString partial;
    {
        std::lock_guard lock(_worker._mutex);
        _last_partial = _accumulated_transcript + text;
        partial = _last_partial.trimmed();
    }
    _worker._emit_if_current(_serial,
                             [w = &_worker, partial] { emit w->transcript_partial(partial); });
}

void RecordingSession::_on_final(const QString &text) {
    QString finals;
    {
        std::lock_guard lock(_worker._mutex);
        _accumulated_transcript += text + u' ';
        finals = _accumulated_transcript.trimmed();
    }
    _worker._emit_if_current(_serial, [w = &_worker, finals] { emit w->transcript_final(finals); });
}

// The speech-to-text client. Its callbacks hold the session weakly: a late result after the
// session has gone finds nothing.
bool RecordingSession::_connect_socket() {
    const std::weak_ptr<RecordingSession> weak = weak_from_this();
    auto stt = std::make_shared<DeepgramSTTClient>(
        _worker._store->device_id(), _token, _worker._store->language(),
        [weak](const QString &text) {
            if (auto s = weak.lock())
                s->_on_partial(text);
        },
        [weak](const QString &text) {
            if (auto s = weak.lock())
                s->_on_final(text);
        },
        [weak](const QString &message) {
            if (auto s = weak.lock())
                s->_on_socket_error(message);
            else // the session has ended and shown its outcome
                qCWarning(lcWorker).noquote()
                    << QStringLiteral("A finished session's socket failed: %1").arg(message);
        },
        _worker._options.stt);
    {
        std::lock_guard lock(_worker._mutex);
        _stt = stt;
    }
    // A shutdown that came before the client was published couldn't end its wait: it ends
    // here instead, and one that comes later finds the client and disconnects it.
    if (_worker._shutting_down)
        return false;
    try {
        stt->connect();
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("STT connection error: %1").arg(what(e));
        _fail(QStringLiteral("STT: %1").arg(what(e)));
        return false;
    }
}

// The capture stream, opened and started at once. It also proves the microphone: a failure
// here reports as the microphone test did.
bool RecordingSession::_start_capture([[maybe_unused]] const QString &permission) {
    _source = _worker._store->audio_source();
    if (_source != QLatin1String("microphone") && !_start_system_audio())
        return false;
    if (_source == QLatin1String("system"))
        return true; // no microphone: the system source alone sets the pace
    try {
        ensure_portaudio();
        // The window's list may come from an earlier reading of the devices: the chosen one is
        // found again by its name in PortAudio's current list.
        const std::optional<int> device =
            _device_index ? std::optional<int>(current_device_index(*_device_index)) : std::nullopt;
        const PaStreamParameters params = input_parameters(device);
        PaStream *stream = nullptr;
        check(Pa_OpenStream(&stream, &params, nullptr, SAMPLE_RATE, CHUNK_SIZE, paClipOff,
                            audio_callback, this));
        // Started before it is published: a stop on the GUI thread meanwhile finds no stream
        // to close under this thread's feet.
        const PaError started = Pa_StartStream(stream);
        if (started != paNoError) {
            Pa_CloseStream(stream); // opened but not started: closed at once
            check(started);
        }
        if (_worker._options.after_capture_start)
            _worker._options.after_capture_start();
        bool stopped = false;
        {
            std::lock_guard lock(_worker._mutex);
            _stream = stream;
            stopped = !_worker._recording || _worker._session.get() != this;
        }
        if (stopped) // the stop came before the stream was published: it ends here
            close_capture();
        qCInfo(lcWorker).noquote() << QStringLiteral("Microphone access verified");
        qCInfo(lcWorker).noquote()
            << QStringLiteral("Audio stream opened (device=%1)")
                   .arg(_device_index ? QString::number(*_device_index) : QStringLiteral("None"));
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote()
            << QStringLiteral("Microphone access failed: %1").arg(what(e));
#ifdef Q_OS_MACOS
        if (permission == QLatin1String("unavailable")) {
            _fail(get_permission_error_message());
            return false;
        }
#endif
        _fail(QStringLiteral("Mikrofon: %1").arg(what(e)));
        return false;
    }
}

// What the computer plays: "both" mixes it into the microphone's blocks, "system" alone
// sends it at the microphone's pace. A failure to open reports as the capture stream does.
bool RecordingSession::_start_system_audio() {
    const std::weak_ptr<RecordingSession> weak = weak_from_this();
    auto on_failure = [weak](const std::string &reason) {
        if (auto s = weak.lock())
            s->_on_system_audio_failure(QString::fromStdString(reason));
    };
    try {
        auto capture = make_system_audio_capture();
        if (_source == QLatin1String("both")) {
            _mixer = std::make_unique<AudioMixer>();
            _mixer_head.assign(_mixer->capacity(), 0);
            capture->open(
                [m = _mixer.get()](const std::int16_t *s, size_t n) { m->push_system(s, n); },
                on_failure);
        } else {
            _pacer =
                std::make_unique<BlockPacer>(CHUNK_SIZE, [this](const std::int16_t *s, size_t n) {
                    _accept(QByteArray(reinterpret_cast<const char *>(s),
                                       static_cast<qsizetype>(n * 2)));
                });
            capture->open([p = _pacer.get()](const std::int16_t *s, size_t n) { p->push(s, n); },
                          on_failure);
        }
        qCInfo(lcWorker).noquote() << QStringLiteral("System audio opened (%1)")
                                          .arg(QString::fromStdString(capture->source_name()));
        if (_worker._options.after_system_open)
            _worker._options.after_system_open();
        bool stopped = false;
        {
            std::lock_guard lock(_worker._mutex);
            _system = std::move(capture);
            stopped = !_worker._recording || _worker._session.get() != this;
        }
        // A stop that came while the capture was opening found nothing to close: it ends here,
        // so that nothing played after the stop joins the question.
        if (stopped)
            close_capture();
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("System audio error: %1").arg(what(e));
        _fail(QStringLiteral("Audio: %1").arg(what(e)));
        return false;
    }
}

// The system source ended under a running session: it ends the recording like a stop press,
// so what was captured still becomes the question, and the window says why.
void RecordingSession::_on_system_audio_failure(const QString &reason) {
    qCCritical(lcWorker).noquote() << QStringLiteral("System audio error: %1").arg(reason);
    bool ended = false;
    {
        std::lock_guard lock(_worker._mutex);
        if (_worker._session.get() == this && _worker._recording) {
            _worker._recording = false;
            ended = true;
        }
    }
    if (ended) {
        _stop_time = now_seconds();
        _worker._stop_changed.notify_all();
    }
    _worker._emit_if_current(_serial, [w = &_worker, reason] {
        emit w->error_occurred(QStringLiteral("Audio: %1").arg(reason));
    });
}

// The audio thread: the microphone's block (with the system's sound mixed in for "both").
void RecordingSession::deliver_block(const void *input, unsigned long frames) {
    if (!_worker._recording || !input)
        return;
    if (_mixer && !_mixer_started) {
        _mixer_started = true;
        // The head is read into a buffer sized when the session started.
        const std::size_t n =
            _mixer->take_head(frames * CHANNELS, _mixer_head.data(), _mixer_head.size());
        for (std::size_t at = 0; at < n; at += CHUNK_SIZE)
            _accept(
                QByteArray(reinterpret_cast<const char *>(_mixer_head.data() + at),
                           static_cast<qsizetype>(std::min<std::size_t>(CHUNK_SIZE, n - at) * 2)));
    }
    QByteArray block(static_cast<const char *>(input),
                     static_cast<qsizetype>(frames * CHANNELS * 2));
    if (_mixer) {
        auto *samples = reinterpret_cast<std::int16_t *>(block.data());
        _mixer->mix(samples, samples, frames * CHANNELS);
    }
    _accept(std::move(block));
}

// Blocks go to the socket once it is live, and wait in order until then.
void RecordingSession::_accept(QByteArray block) {
    stamp_once(_capture_time);
    {
        std::lock_guard lock(_pending_mutex);
        if (!_live) {
            if (_pending.size() >= _pending_limit) {
                _pending.pop_front();
                if (!_pending_overflowed) {
                    _pending_overflowed = true;
                    qCWarning(lcWorker).noquote()
                        << QStringLiteral("Audio waiting for the socket passed %1 blocks; "
                                          "dropping the oldest")
                               .arg(_pending_limit);
                }
            }
            _pending.push_back(std::move(block));
            return;
        }
    }
    _send(block);
}

void RecordingSession::_send(const QByteArray &block) {
    std::shared_ptr<DeepgramSTTClient> stt;
    {
        std::lock_guard lock(_worker._mutex);
        stt = _stt;
    }
    if (!stt)
        return;
    try {
        stt->send_audio(block);
    } catch (...) {
    }
}

// The socket is connected: what waited goes first, in order, then blocks go out as they come.
// New blocks keep queueing behind the ones being sent until the queue is found empty.
void RecordingSession::_go_live() {
    _socket_ready_time = now_seconds();
    for (;;) {
        std::deque<QByteArray> waiting;
        {
            std::lock_guard lock(_pending_mutex);
            if (_pending.empty()) {
                _live = true;
                return;
            }
            waiting.swap(_pending);
        }
        for (const QByteArray &block : waiting)
            _send(block);
    }
}

// Recording, until the stop press (or a newer session, or the shutdown) clears the flag.
void RecordingSession::_wait_for_stop() {
    std::unique_lock lock(_worker._mutex);
    _worker._stop_changed.wait(
        lock, [this] { return !_worker._recording || _worker._session.get() != this; });
}

void RecordingSession::close_capture() {
    void *stream = nullptr;
    std::unique_ptr<SystemAudioCapture> system;
    {
        std::lock_guard lock(_worker._mutex);
        std::swap(stream, _stream);
        std::swap(system, _system);
    }
    if (stream) {
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
    if (system) {
        system->close(); // joins its thread: nothing more reaches the pacer or the mixer
        if (_pacer)
            _pacer->flush();
    }
}

// Closes the capture, then asks the service for the last final result and closes the socket.
void RecordingSession::_flush() {
    close_capture();
    std::shared_ptr<DeepgramSTTClient> finishing;
    {
        std::lock_guard lock(_worker._mutex);
        std::swap(finishing, _stt);
    }
    if (finishing && _is_abandoned())
        finishing->disconnect(); // its socket has failed: no final result will come
    else if (finishing)
        finishing->finish_and_disconnect();
    _flushed_time = now_seconds();
}

void RecordingSession::abort() {
    close_capture();
    std::shared_ptr<DeepgramSTTClient> stt;
    {
        std::lock_guard lock(_worker._mutex);
        stt = _stt;
    }
    if (stt)
        stt->disconnect();
}

// The finals, else the last partial; empty (and reported) when there was no speech. After a
// socket failure (already shown) an empty transcript is not reported again.
QString RecordingSession::_choose_question() {
    QString question;
    {
        std::lock_guard lock(_worker._mutex);
        question = _accumulated_transcript.trimmed();
        if (question.isEmpty())
            question = _last_partial.trimmed();
    }
    if (question.isEmpty()) {
        if (_is_abandoned())
            return question;
        _worker._report_failure(_serial, QStringLiteral("No speech detected. Try again."));
        return question;
    }
    {
        std::lock_guard lock(_worker._mutex);
        _worker._last_transcript = question;
    }
    _worker._emit_if_current(_serial,
                             [w = &_worker, question] { emit w->transcript_final(question); });
    return question;
}

// With this session's own token: a newer transcription-only session's token would be refused.
void RecordingSession::_answer(const QString &question) {
    _worker._generate_answer(question, _token, _timings(), _serial);
}

QuestionTimings RecordingSession::_timings() const {
    QuestionTimings t;
    t.press = _press_time;
    t.capture = _capture_time;
    t.socket_ready = _socket_ready_time;
    t.first_partial = _first_partial_time;
    t.stop = _stop_time;
    t.flushed = _flushed_time;
    return t;
}

} // namespace zelvora
