#include "pipeline/worker.h"

#include "clients/backend.h"
#include "clients/claude.h"
#include "clients/stt.h"
#include "clients/tts.h"
#include "core/clock.h"
#include "core/key_points.h"
#include "core/logging.h"
#include "core/store.h"
#include "core/user_context.h"
#include "pipeline/answer_gate.h"
#include "pipeline/audio_source.h"
#include "pipeline/call_session.h"
#include "pipeline/latest_text.h"
#include "pipeline/screen_reader.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <utility>

namespace zelvora {

namespace {

// How long shutdown waits for the worker's threads before it says so; they are joined either
// way, and every transfer they could wait on has been aborted by then.
constexpr auto kShutdownWait = std::chrono::seconds(2);

} // namespace

Worker::Worker(std::shared_ptr<DeviceStore> store, std::shared_ptr<BackendClient> backend,
               WorkerOptions options, QObject *parent)
    : QObject(parent)
    , _store(std::move(store))
    , _backend(std::move(backend))
    , _options(std::move(options))
    , _claude(std::make_shared<ClaudeClient>(_options.base_url, 60, _options.ca_bundle))
    , _tts_client(std::make_shared<TtsClient>(_options.base_url, 30, _options.ca_bundle))
    , _tts_player(std::make_unique<TtsPlayer>(_tts_client))
    , _screen_reader(std::make_shared<ScreenReader>())
    , _answers(*this, _store, _claude)
    , _prompt_ahead(std::make_unique<PromptAhead>(_options.base_url, _options.ca_bundle)) {
    // A token expires after an hour: an answer read aloud or generated again later gets a
    // fresh one once, which then serves as the latest.
    auto refresh = [this] {
        QString token = _backend->authorize(_store->device_id()).token;
        _answers.keep_token(token);
        return token;
    };
    _claude->set_token_refresh(refresh);
    _tts_client->set_token_refresh(refresh);
    // The player is idle by then; a playback started since is what the window must show.
    _tts_player->set_on_end([this] { _post([this] { emit playing_changed(is_playing()); }); });
}

Worker::~Worker() {
    shutdown();
}

bool Worker::is_recording() const {
    return _recording_serial != 0;
}
bool Worker::is_playing() const {
    return _tts_player->is_playing();
}

void Worker::start_recording(std::optional<int> device_index, bool transcription_mode) {
    if (is_recording() || _shutting_down)
        return;
    const std::uint64_t serial = _next_serial();
    _answers.take_window(serial); // the press takes the window from every earlier question
    _recording_serial = serial;
    SessionListener &listener = *this; // the base is private: converted here, not in make_shared
    // With "both" each side of the call is transcribed on its own, so the turns are told apart.
    const QString kind = _store->audio_source();
    // Answering by itself watches the other side of a call: their sound alone, or beside the
    // microphone.
    const bool auto_answer = _store->auto_answer() && !transcription_mode;
    std::shared_ptr<Recording> session;
    if (kind == QLatin1String("both"))
        session = std::make_shared<CallSession>(
            listener, serial, transcription_mode,
            _session_parts(QStringLiteral("microphone"), device_index),
            _session_parts(QStringLiteral("system"), std::nullopt), auto_answer,
            _options.echo_cancellation);
    else if (kind == QLatin1String("system") && auto_answer)
        session = std::make_shared<CallSession>(listener, serial, transcription_mode, std::nullopt,
                                                _session_parts(kind, std::nullopt), true);
    else
        session = std::make_shared<RecordingSession>(listener, serial, transcription_mode,
                                                     _session_parts(kind, device_index));
    _session = session;
    std::erase_if(_live_sessions, [](const auto &s) { return s.expired(); });
    _live_sessions.push_back(session);
    emit status_changed(WorkerStatus::recording);
    // The thread holds its session; the worker joins the thread before it goes.
    _threads.spawn([session] { session->run(); });
}

void Worker::stop_recording() {
    const double now = now_seconds();
    if (_recording_serial.exchange(0) == 0)
        return; // not recording, or the session has ended its recording itself
    emit status_changed(WorkerStatus::thinking);
    _session->stop(now); // returns when the capture's tail is on its way
}

void Worker::shutdown() {
    if (_shutting_down.exchange(true))
        return;
    _recording_serial = 0;
    std::vector<std::shared_ptr<Recording>> sessions;
    for (const auto &weak : _live_sessions)
        if (auto s = weak.lock())
            sessions.push_back(std::move(s));
    // Nothing that runs may wait on the network any more.
    _backend->cancel(); // a token on its way would only open a socket no one closes
    _claude->cancel();
    _tts_client->cancel();
    _screen_reader->cancel();
    _prompt_ahead->stop();
    _tts_player->stop();
    for (const auto &s : sessions)
        s->abort();
    // A drafted answer waiting for its turn's end waits no more.
    for (const auto &gate : _answers.drafts())
        gate->drop();
    if (!_threads.wait_for_all(kShutdownWait))
        qCWarning(lcWorker).noquote()
            << QStringLiteral("Worker threads still running after 2 s; waiting for them to end");
    _threads.join_all();
    _tts_player->join();
}

SessionParts Worker::_session_parts(const QString &kind, std::optional<int> device_index) const {
    SessionParts parts;
    parts.permission = _options.permission;
    parts.token = [this](bool transcription) {
        const QString device = _store->device_id();
        QString token =
            (transcription ? _backend->authorize_stt(device) : _backend->authorize(device)).token;
        if (!transcription) // the answer's prompt is read while the user speaks
            _read_prompt_ahead(token);
        return token;
    };
    // The worker joins every session's thread before it goes: the parts may hold it.
    parts.audio = [this, kind, device_index](AudioInput::Sink sink, AudioInput::Failure failure) {
        if (_options.audio)
            return _options.audio(kind, device_index, std::move(sink), std::move(failure));
        return std::unique_ptr<AudioInput>(std::make_unique<AudioSource>(
            kind, device_index, std::move(sink), std::move(failure),
            AudioSource::Hooks{_options.after_capture_start, _options.after_system_open}));
    };
    // What the computer plays is the other side of a call: its speech-to-text listens for the
    // language they speak, which may not be the user's.
    const bool other_side = kind == QLatin1String("system");
    parts.speech = [this, other_side](const QString &token, SpeechStream::Callbacks callbacks) {
        if (_options.speech)
            return _options.speech(token, std::move(callbacks));
        const QString other = other_side ? _store->other_language() : QString();
        return std::shared_ptr<SpeechStream>(std::make_shared<DeepgramSTTClient>(
            _store->device_id(), token, other.isEmpty() ? _store->language() : other,
            std::move(callbacks.partial), std::move(callbacks.final), std::move(callbacks.error),
            _options.stt));
    };
    parts.pending_limit =
        static_cast<std::size_t>(std::max(1.0, _options.pending_audio_seconds * 1000.0 / CHUNK_MS));
    return parts;
}

void Worker::session_transcript(std::uint64_t serial, const QString &text, bool final) {
    if (final)
        _emit_if_current(serial, [this, text] { emit transcript_final(text); });
    else
        _emit_if_current(serial, [this, text] { emit transcript_partial(text); });
}

bool Worker::session_ended_recording(std::uint64_t serial) {
    std::uint64_t running = serial;
    return _recording_serial.compare_exchange_strong(running, 0);
}

void Worker::session_failed(std::uint64_t serial, const QString &message) {
    _report_failure(serial, message);
}

void Worker::session_heard_nothing(std::uint64_t serial, const QString &reason) {
    _report_failure(serial,
                    reason.isEmpty() ? QStringLiteral("No speech detected. Try again.") : reason);
}

void Worker::session_error(std::uint64_t serial, const QString &message) {
    _emit_if_current(
        serial, [this, message] { emit error_occurred(message); },
        [message] {
            qCWarning(lcWorker).noquote()
                << QStringLiteral("An earlier session failed after a newer press: %1").arg(message);
        });
}

void Worker::session_warning(std::uint64_t serial, const QString &message) {
    _emit_if_current(serial, [this, message] { emit warning_occurred(message); });
}

QString Worker::session_screen(std::uint64_t serial) {
    std::lock_guard lock(_mutex);
    if (_screen_serial != serial)
        return {};
    _screen_serial = 0;
    return std::exchange(_session_screen, QString());
}

void Worker::session_asked(std::uint64_t serial, const QString &question, const QString &screen,
                           const QString &token, const QuestionTimings &timings) {
    if (_shutting_down)
        return; // a closing program asks nothing more
    _answers.keep_question(question, screen, token);
    _answers.generate({.question = question,
                       .token = token,
                       .timings = timings,
                       .view = serial,
                       .screen = screen});
}

void Worker::session_transcribed(std::uint64_t serial, const QString &text,
                                 const QuestionTimings &timings) {
    _answers.keep_transcript(text);
    _answers.log_timings(timings);
    // The clipboard gets what was said even after a newer press; the status is the newer
    // question's.
    _post([this, text] { emit transcription_copied(text); });
    _emit_if_current(serial, [this] { emit status_changed(WorkerStatus::ready); });
}

void Worker::session_answer_due(std::uint64_t serial, const QString &question,
                                const QString &screen, const QString &token,
                                const QuestionTimings &timings, std::function<void()> unanswered,
                                std::shared_ptr<AnswerGate> gate) {
    // The answer runs on a thread of its own, started where the worker's threads start; the
    // recording goes on meanwhile. Its place is taken now: the stop's question, asked after
    // this one, is the newer answer even if its thread starts first.
    // A draft's question is the one regenerate goes back to only once it is confirmed.
    auto keep = [this, question, screen, token] {
        _answers.keep_question(question, screen, token);
    };
    if (gate)
        gate->pass(keep);
    else
        keep();
    // Known from now: a newer answer that starts before this one's thread keeps its turn.
    const std::uint64_t number = _answers.begin_due(serial, question, screen, gate);
    _post([this, serial, number, question, screen, token, timings,
           unanswered = std::move(unanswered), gate = std::move(gate)] {
        if (_shutting_down) {
            _answers.forget(serial, number);
            return;
        }
        _threads.spawn([this, serial, number, question, screen, token, timings, unanswered, gate] {
            _answers.generate({.question = question,
                               .token = token,
                               .timings = timings,
                               .view = serial,
                               .screen = screen,
                               .number = number,
                               .unanswered = unanswered,
                               .gate = gate});
        });
    });
}

void Worker::session_all_answered(std::uint64_t serial) {
    _emit_if_current(serial, [this, serial] {
        if (!_answers.newest_streams(serial)) // else its end says "Ready"
            emit status_changed(WorkerStatus::ready);
    });
}

void Worker::_post(std::function<void()> emit_it) {
    // Queued even on the GUI thread itself, so that every signal keeps its place in order.
    _mailbox.post(std::move(emit_it));
}

void Worker::_emit_if_current(std::uint64_t view, std::function<void()> emit_it,
                              std::function<void()> otherwise) {
    _post([this, view, emit_it = std::move(emit_it), otherwise = std::move(otherwise)] {
        if (_answers.owns_window(view))
            emit_it();
        else if (otherwise)
            otherwise();
    });
}

void Worker::_emit_if_newest(std::uint64_t view, std::uint64_t answer,
                             std::function<void()> emit_it, std::function<void()> otherwise) {
    _emit_if_current(
        view,
        [this, view, answer, emit_it = std::move(emit_it), otherwise] {
            if (_answers.newest(view, answer))
                emit_it();
            else if (otherwise)
                otherwise();
        },
        otherwise);
}

void Worker::_report_failure(std::uint64_t view, const QString &message) {
    _emit_if_current(
        view,
        [this, message] {
            emit status_changed(WorkerStatus::ready);
            emit error_occurred(message);
        },
        [message] {
            qCWarning(lcWorker).noquote()
                << QStringLiteral("An earlier question ended after a newer press: %1").arg(message);
        });
}

void Worker::answer_begins(std::uint64_t view, std::uint64_t number) {
    _emit_if_newest(view, number, [this] {
        emit status_changed(WorkerStatus::thinking);
        emit answer_chunk(QString());
    });
}

// At most one update is on its way at a time, and it carries the newest text when it runs.
void Worker::answer_text(std::uint64_t view, std::uint64_t number,
                         std::shared_ptr<LatestText> feed) {
    _emit_if_newest(
        view, number, [this, feed] { emit answer_chunk(feed->take()); }, [feed] { feed->take(); });
}

void Worker::answer_recorded(const QString &question, const QString &answer,
                             const QString &ended_by) {
    _post([this, question, answer, ended_by] { emit answer_ended(question, answer, ended_by); });
}

void Worker::answer_finished(std::uint64_t view, std::uint64_t number, const QString &failure) {
    _emit_if_newest(view, number, [this] { emit answer_done(); });
    // The error comes after the status, as for every other stage, so that it stays on show.
    if (failure.isEmpty())
        _emit_if_newest(view, number, [this, view] {
            emit status_changed(_recording_serial == view ? WorkerStatus::recording
                                                          : WorkerStatus::ready);
        });
    else
        _emit_if_newest(
            view, number,
            [this, view, message = QStringLiteral("Antwort: %1").arg(failure)] {
                if (_recording_serial == view) { // a call's answer failed: the call goes on
                    emit status_changed(WorkerStatus::recording);
                    emit warning_occurred(message);
                } else {
                    emit status_changed(WorkerStatus::ready);
                    emit error_occurred(message);
                }
            },
            [failure] {
                qCWarning(lcWorker).noquote()
                    << QStringLiteral("An earlier question ended after a newer press: Antwort: %1")
                           .arg(failure);
            });
}

void Worker::new_conversation() {
    _answers.new_conversation();
}

QVector<AnswerTurn> Worker::conversation() const {
    return _answers.conversation();
}

void Worker::read_screen(const QImage &image) {
    if (_shutting_down)
        return;
    _threads.spawn([this, image] {
        const ScreenReader::Result read = _screen_reader->read(image);
        QString failure = read.error;
        if (failure.isEmpty() && read.text.trimmed().isEmpty())
            failure = QStringLiteral("Auf dem Bildschirm wurde kein Text erkannt.");
        _post([this, text = read.text, failure] { emit screen_read(text, failure); });
    });
}

void Worker::ask_with_screen(const QString &screen_text) {
    if (_shutting_down || screen_text.trimmed().isEmpty())
        return;
    if (is_recording()) { // goes with the question being spoken
        std::lock_guard lock(_mutex);
        _session_screen = screen_text;
        _screen_serial = _answers.window();
        return;
    }
    const std::uint64_t view = _next_serial();
    _answers.take_window(view); // the screen's question takes the window, as a press does
    _answers.keep_screen(screen_text);
    _threads.spawn([this, screen_text, view] {
        QString token;
        try {
            token = _backend->authorize(_store->device_id()).token;
        } catch (const std::exception &e) {
            qCCritical(lcWorker).noquote()
                << QStringLiteral("Authorization error: %1").arg(QString::fromUtf8(e.what()));
            _report_failure(view, QStringLiteral("Auth: %1").arg(QString::fromUtf8(e.what())));
            return;
        }
        _answers.keep_token(token);
        QuestionTimings timings;
        timings.stop = now_seconds();
        _answers.generate(
            {.token = token, .timings = timings, .view = view, .screen = screen_text});
    });
}

void Worker::answer_painted() {
    _answers.answer_painted();
}

void Worker::read_prompt_ahead() {
    const QString token = _answers.last_question().token;
    if (!token.isEmpty() && !_shutting_down)
        _read_prompt_ahead(token);
}

void Worker::_read_prompt_ahead(const QString &token) const {
    PromptAhead::Hint hint{_store->device_id(),     token,
                           _store->language(),      _store->answer_mode(),
                           _store->answer_length(), {}};
    hint.context.history = _answers.conversation();
    hint.context.background = UserContext(QFileInfo(_store->path()).absolutePath()).read();
    hint.context.answer_language = _store->answer_language();
    hint.context.key_points_language = _store->key_points_language();
    _prompt_ahead->tell(std::move(hint));
}

QuestionTimings Worker::last_timings() const {
    return _answers.last_timings();
}

void Worker::regenerate() {
    const Conversation::Question last = _answers.last_question();
    if ((last.question.isEmpty() && last.screen.isEmpty()) || _shutting_down || is_recording())
        return;
    const std::uint64_t view = _next_serial();
    _answers.take_window(view); // the answer on show now is the regenerated one
    _threads.spawn([this, last, view] {
        _answers.generate({.question = last.question,
                           .token = last.token,
                           .view = view,
                           .screen = last.screen,
                           .again = true});
    });
}

void Worker::play_tts(const QString &answer) {
    if (_tts_player->is_playing()) {
        _tts_player->stop();
        return;
    }
    // Read aloud while recording, it would become part of the question.
    if (_shutting_down || is_recording())
        return;
    const QString token = _answers.last_question().token;
    // Read in the answer's language, and only the answer: its key points are in another.
    const QString language = _store->answer_language();
    if (_tts_player->start(split_key_points(answer).answer,
                           language.isEmpty() ? _store->language() : language, _store->device_id(),
                           token))
        _post([this] { emit playing_changed(true); });
}

void Worker::stop_tts() {
    _tts_player->stop();
}

} // namespace zelvora
