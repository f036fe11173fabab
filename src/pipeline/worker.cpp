#include "pipeline/worker.h"

#include "clients/backend.h"
#include "clients/claude.h"
#include "clients/stt.h"
#include "clients/tts.h"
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
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <utility>

namespace zelvora {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// How long shutdown waits for the worker's threads before it says so; they are joined either
// way, and every transfer they could wait on has been aborted by then.
constexpr auto kShutdownWait = std::chrono::seconds(2);

// The turns a question travels with at most; the service keeps the newest of them that fit
// its budget.
constexpr int kConversationTurns = 12;

// A call's automatic answer refused because the service is busy (its one-at-a-time engine
// still giving up the answer before) is asked again this often, after 0.5, 1 and 2 s.
constexpr int kBusyRetries = 3;

// Why an answer stopped before its end, as the session file keeps it.
const char *const kSupersededReason = "eine neuere Frage wurde gestellt";

// What the conversation keeps of an answer a newer question stopped: the words so far, the
// turn marked as cut (the service tells the model it is unfinished); "[…]" when no word had
// come, since the service leaves out a turn without an answer and the question goes with it.
QString cut_answer(const QString &so_far) {
    return so_far.isEmpty() ? QStringLiteral("[…]") : so_far;
}

// A call's turn ended by itself: when its end was confirmed and the drafts it took.
void decided(QuestionTimings &timings, const AnswerGate::Decision &decision) {
    timings.decided = decision.decided;
    timings.drafts_started = decision.drafts_started;
    timings.drafts_dropped = decision.drafts_dropped;
    timings.first_draft = decision.first_draft;
}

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
    , _prompt_ahead(std::make_unique<PromptAhead>(_options.base_url, _options.ca_bundle)) {
    // A token expires after an hour: an answer read aloud or generated again later gets a
    // fresh one once, which then serves as the latest.
    auto refresh = [this] {
        QString token = _backend->authorize(_store->device_id()).token;
        std::lock_guard lock(_mutex);
        _current_token = token;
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
    _settle_unpainted();
    const std::uint64_t serial = _next_serial();
    _view_owner = serial; // the press takes the window from every earlier question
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
    emit status_changed(QStringLiteral("Recording..."));
    // The thread holds its session; the worker joins the thread before it goes.
    _threads.spawn([session] { session->run(); });
}

void Worker::stop_recording() {
    const double now = now_seconds();
    if (_recording_serial.exchange(0) == 0)
        return; // not recording, or the session has ended its recording itself
    emit status_changed(QStringLiteral("Thinking..."));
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
    std::vector<std::shared_ptr<AnswerGate>> drafts;
    {
        std::lock_guard lock(_mutex);
        for (const Streaming &s : _streaming)
            if (s.gate)
                drafts.push_back(s.gate);
    }
    for (const auto &gate : drafts)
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
        const QString token =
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
    _keep_question(question, screen, token);
    _generate_answer(question, token, timings, serial, screen);
}

void Worker::session_transcribed(std::uint64_t serial, const QString &text,
                                 const QuestionTimings &timings) {
    {
        std::lock_guard lock(_mutex);
        _last_transcript = text;
        _last_screen.clear();
    }
    _log_timings(timings);
    // The clipboard gets what was said even after a newer press; the status is the newer
    // question's.
    _post([this, text] { emit transcription_copied(text); });
    _emit_if_current(serial, [this] { emit status_changed(QStringLiteral("Ready")); });
}

void Worker::session_answer_due(std::uint64_t serial, const QString &question,
                                const QString &screen, const QString &token,
                                const QuestionTimings &timings, std::function<void()> unanswered,
                                std::shared_ptr<AnswerGate> gate) {
    // The answer runs on a thread of its own, started where the worker's threads start; the
    // recording goes on meanwhile. Its place is taken now: the stop's question, asked after
    // this one, is the newer answer even if its thread starts first.
    // A draft's question is the one regenerate goes back to only once it is confirmed.
    auto keep = [this, question, screen, token] { _keep_question(question, screen, token); };
    if (gate)
        gate->pass(keep);
    else
        keep();
    const std::uint64_t number = _begin_answer(serial);
    {
        // Known from now: a newer answer that starts before this one's thread keeps its turn.
        std::lock_guard lock(_mutex);
        if (Streaming *s = _streaming_locked(serial, number)) {
            s->conversation = _conversation_number;
            s->question = (screen.isEmpty() ? question : QStringLiteral("[Bildschirm] ") + question)
                              .trimmed();
            if (gate) { // dropping the draft stops its transfer
                s->gate = gate;
                s->stop = gate->stop();
            }
        }
    }
    _post([this, serial, number, question, screen, token, timings,
           unanswered = std::move(unanswered), gate = std::move(gate)] {
        if (_shutting_down) {
            std::lock_guard lock(_mutex);
            std::erase_if(_streaming, [&](const Streaming &s) {
                return s.view == serial && s.number == number;
            });
            return;
        }
        _threads.spawn([this, serial, number, question, screen, token, timings, unanswered, gate] {
            _generate_answer(question, token, timings, serial, screen, false, number, unanswered,
                             gate);
        });
    });
}

void Worker::session_all_answered(std::uint64_t serial) {
    _emit_if_current(serial, [this, serial] {
        bool streaming = false;
        {
            std::lock_guard lock(_mutex);
            // An earlier answer of the call still streaming says nothing at its end.
            streaming = std::any_of(_streaming.begin(), _streaming.end(), [&](const auto &a) {
                return a.view == serial && _newest_locked(serial, a.number);
            });
        }
        if (!streaming) // else its end says "Ready"
            emit status_changed(QStringLiteral("Ready"));
    });
}

void Worker::_post(std::function<void()> emit_it) {
    // Queued even on the GUI thread itself, so that every signal keeps its place in order.
    _mailbox.post(std::move(emit_it));
}

void Worker::_emit_if_current(std::uint64_t view, std::function<void()> emit_it,
                              std::function<void()> otherwise) {
    _post([this, view, emit_it = std::move(emit_it), otherwise = std::move(otherwise)] {
        if (_owns_view(view))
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
            bool newest = false;
            {
                std::lock_guard lock(_mutex);
                newest = _newest_locked(view, answer);
            }
            if (newest)
                emit_it();
            else if (otherwise)
                otherwise();
        },
        otherwise);
}

bool Worker::_newest_locked(std::uint64_t view, std::uint64_t answer) const {
    return _newest_view != view || _newest_number == answer;
}

void Worker::_report_failure(std::uint64_t view, const QString &message) {
    _emit_if_current(
        view,
        [this, message] {
            emit status_changed(QStringLiteral("Ready"));
            emit error_occurred(message);
        },
        [message] {
            qCWarning(lcWorker).noquote()
                << QStringLiteral("An earlier question ended after a newer press: %1").arg(message);
        });
}

// The streamed answer's latest text, handed to the GUI thread: at most one update is on its
// way at a time, and it carries the newest text when it runs.
void Worker::_feed_answer(const std::shared_ptr<LatestText> &feed, std::uint64_t view,
                          std::uint64_t number, const QString &answer, AnswerGate *gate) {
    if (!feed->put(answer))
        return;
    auto show = [this, feed, view, number] {
        _emit_if_newest(
            view, number, [this, feed] { emit answer_chunk(feed->take()); },
            [feed] { feed->take(); });
    };
    if (gate) // a draft's text waits for its turn's end (the newest text then)
        gate->pass(std::move(show));
    else
        show();
}

void Worker::_keep_question(const QString &question, const QString &screen, const QString &token) {
    std::lock_guard lock(_mutex);
    _last_transcript = question;
    _last_screen = screen;
    _current_token = token;
}

std::uint64_t Worker::_begin_answer(std::uint64_t view) {
    std::lock_guard lock(_mutex);
    const std::uint64_t number = ++_answers;
    Streaming s;
    s.view = view;
    s.number = number;
    s.stop = std::make_shared<std::atomic<bool>>(false);
    _streaming.push_back(std::move(s));
    // An earlier question's answer that starts late doesn't take a newer one's place.
    if (view >= _newest_view) {
        _newest_view = view;
        _newest_number = number;
    }
    return number;
}

void Worker::_generate_answer(const QString &question, const QString &token,
                              QuestionTimings timings, std::uint64_t view, const QString &screen,
                              bool again, std::uint64_t number, std::function<void()> unanswered,
                              std::shared_ptr<AnswerGate> gate) {
    const double stop_time = timings.stop;
    if (number == 0)
        number = _begin_answer(view);
    // What the window would show of a draft waits in its gate until the turn's end.
    auto shown = [&gate](std::function<void()> show) {
        if (gate)
            gate->pass(std::move(show));
        else
            show();
    };
    if (gate && gate->dropped()) { // dropped before its thread started: nothing is asked
        std::lock_guard lock(_mutex);
        std::erase_if(_streaming,
                      [&](const Streaming &s) { return s.view == view && s.number == number; });
        return;
    }
    if (gate) // its answer is on show from here: a newer one makes it a turn that was cut
        gate->pass([this, view, number] {
            std::lock_guard lock(_mutex);
            if (Streaming *self = _streaming_locked(view, number))
                self->shown = true;
        });
    shown([this, view, number] {
        _emit_if_newest(view, number, [this] {
            emit status_changed(QStringLiteral("Thinking..."));
            emit answer_chunk(QString());
        });
    });
    // Each generation measures from its own question: overlapping ones don't share a clock.
    const double start = stop_time > 0.0 ? stop_time : now_seconds();
    bool first_chunk = true;
    bool whole = false; // the answer came to its end
    QString failure;
    auto feed = std::make_shared<LatestText>();
    AnswerContext context;
    std::uint64_t conversation = 0;
    const QString asked = screen.isEmpty() ? question : QStringLiteral("[Bildschirm] ") + question;
    std::shared_ptr<std::atomic<bool>> stop;
    std::vector<std::shared_ptr<AnswerGate>> replaced_drafts;
    {
        std::lock_guard lock(_mutex);
        conversation = _conversation_number;
        if (Streaming *self = _streaming_locked(view, number)) {
            if (self->question.isEmpty()) { // else known since it was asked
                self->conversation = conversation;
                self->question = asked.trimmed();
            }
            stop = self->stop;
        }
        // The earlier answers this one replaces become turns before it, cut where they are.
        replaced_drafts = _supersede_older_locked(view, number);
        context.history = _conversation;
    }
    for (const auto &draft : replaced_drafts)
        draft->drop();
    if (!stop) // not counted as streaming (never the case): stopped by nothing but shutdown
        stop = std::make_shared<std::atomic<bool>>(false);
    if (again && !context.history.isEmpty() && context.history.last().question == asked.trimmed())
        context.history.removeLast(); // the answer asked for again is no turn before itself
    context.background = UserContext(QFileInfo(_store->path()).absolutePath()).read();
    context.screen = screen;
    context.answer_language = _store->answer_language();
    context.key_points_language = _store->key_points_language();
    timings.request = now_seconds();
    const QString result = _claude->stream_answer(
        question, _store->device_id(), token, _store->language(), _store->answer_mode(),
        _store->answer_length(),
        [&](const QString &answer) {
            if (first_chunk) {
                first_chunk = false;
                timings.first_token = now_seconds();
                qCInfo(lcWorker).noquote() << QStringLiteral("First answer chunk latency: %1s")
                                                  .arg(timings.first_token - start, 0, 'f', 2);
                // The window says when it has painted these words; until then the timings wait.
                // (The gate runs what it keeps while it lives: it is held here by pointer.)
                shown([this, view, number, timings, draft = gate.get()] {
                    QuestionTimings waiting = timings;
                    if (draft)
                        decided(waiting, draft->decision());
                    std::lock_guard lock(_mutex);
                    if (_owns_view(view) && _newest_locked(view, number)) {
                        _awaiting_paint = view;
                        _paint_timings = waiting;
                    }
                });
            }
            {
                std::lock_guard lock(_mutex);
                if (Streaming *self = _streaming_locked(view, number))
                    self->so_far = split_key_points(answer).answer;
            }
            _feed_answer(feed, view, number, answer, gate.get());
        },
        [&](const QString &) { whole = true; }, [&](const QString &message) { failure = message; },
        context, AnswerCall{stop.get(), unanswered ? kBusyRetries : 0});
    // A draft waits for its turn's end; one dropped leaves nothing behind: no record, no turn
    // in the conversation, nothing shown.
    if (gate && !gate->wait_decided()) {
        {
            std::lock_guard lock(_mutex);
            std::erase_if(_streaming,
                          [&](const Streaming &s) { return s.view == view && s.number == number; });
        }
        qCInfo(lcWorker).noquote() << QStringLiteral("A drafted answer was given up unshown");
        return;
    }
    if (gate)
        decided(timings, gate->decision());
    // Stopped by a newer question: kept as far as it came, marked as cut.
    const bool superseded = !whole && failure.isEmpty();
    if (!result.isEmpty())
        qCInfo(lcWorker).noquote()
            << QStringLiteral("Total answer latency: %1s").arg(now_seconds() - start, 0, 'f', 2);
    if (first_chunk) // no words to paint: the timings are complete as they are
        _log_timings(timings);
    // Key points in a second language are for the eye: the conversation and the session file
    // keep the answer alone.
    const QString kept = split_key_points(result).answer;
    // An answer that broke off stays in the conversation as far as it came (the user saw it),
    // marked as cut; one a newer question stopped was kept when it took its place.
    if (!superseded && !kept.isEmpty())
        _remember_turn(conversation, asked.trimmed(), kept, again, !whole);
    // The session's own record is kept whoever owns the window by now.
    const QString recorded = _recorded_question(question, screen);
    const QString ended_by = superseded ? QString::fromUtf8(kSupersededReason) : failure;
    _post([this, recorded, kept, ended_by] { emit answer_ended(recorded, kept, ended_by); });
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_streaming,
                      [&](const Streaming &s) { return s.view == view && s.number == number; });
    }
    // A call's question that no answer could be had for goes with its next one.
    if (!failure.isEmpty() && result.isEmpty() && unanswered)
        unanswered();
    if (superseded) {
        qCInfo(lcWorker).noquote()
            << QStringLiteral("An earlier answer stopped: a newer question took its place");
        return; // the newer answer has the window, its status and its buttons
    }
    _emit_if_newest(view, number, [this] { emit answer_done(); });
    // The error comes after the status, as for every other stage, so that it stays on show.
    if (failure.isEmpty())
        _emit_if_newest(view, number, [this, view] {
            emit status_changed(_recording_serial == view ? QStringLiteral("Recording...")
                                                          : QStringLiteral("Ready"));
        });
    else
        _emit_if_newest(
            view, number,
            [this, view, message = QStringLiteral("Antwort: %1").arg(failure)] {
                if (_recording_serial == view) { // a call's answer failed: the call goes on
                    emit status_changed(QStringLiteral("Recording..."));
                    emit warning_occurred(message);
                } else {
                    emit status_changed(QStringLiteral("Ready"));
                    emit error_occurred(message);
                }
            },
            [failure] {
                qCWarning(lcWorker).noquote()
                    << QStringLiteral("An earlier question ended after a newer press: Antwort: %1")
                           .arg(failure);
            });
}

Worker::Streaming *Worker::_streaming_locked(std::uint64_t view, std::uint64_t number) {
    for (Streaming &s : _streaming)
        if (s.view == view && s.number == number)
            return &s;
    return nullptr;
}

std::vector<std::shared_ptr<AnswerGate>> Worker::_supersede_older_locked(std::uint64_t view,
                                                                         std::uint64_t number) {
    std::vector<std::shared_ptr<AnswerGate>> drafts;
    // An earlier question's answer that starts late replaces nothing: the newer one has the
    // window (and the earlier is kept whole in the session file, as before).
    if (!_newest_locked(view, number))
        return drafts;
    std::vector<Streaming *> older;
    for (Streaming &s : _streaming)
        if (!s.superseded && (s.view < view || (s.view == view && s.number < number)))
            older.push_back(&s);
    std::sort(older.begin(), older.end(),
              [](const Streaming *a, const Streaming *b) { return a->number < b->number; });
    for (Streaming *s : older) {
        s->superseded = true;
        *s->stop = true;
        // A draft never shown is no turn: it is dropped, unseen.
        if (s->gate && !s->shown) {
            drafts.push_back(s->gate);
            continue;
        }
        // Not started yet (its question is not known here): it stops before it asks.
        if (s->question.isEmpty() || s->conversation != _conversation_number)
            continue;
        _conversation.push_back({s->question, cut_answer(s->so_far), true});
        while (_conversation.size() > kConversationTurns)
            _conversation.removeFirst();
    }
    return drafts;
}

void Worker::_remember_turn(std::uint64_t conversation, const QString &question,
                            const QString &answer, bool again, bool cut) {
    std::lock_guard lock(_mutex);
    if (conversation != _conversation_number)
        return; // a new conversation began while this answer streamed
    if (again && !_conversation.isEmpty() && _conversation.last().question == question)
        _conversation.removeLast(); // the new answer takes the old one's place
    _conversation.push_back({question, answer, cut});
    while (_conversation.size() > kConversationTurns)
        _conversation.removeFirst();
}

QString Worker::_recorded_question(const QString &question, const QString &screen) const {
    if (screen.isEmpty())
        return question;
    const QString marker = QStringLiteral("[Bildschirm: %1 Zeichen]")
                               .arg(QLocale(QLocale::German).toString(screen.size()));
    const QString shown =
        _store->log_screen_text() ? marker + QStringLiteral("\n") + screen : marker;
    return question.isEmpty() ? shown : shown + QStringLiteral("\n") + question;
}

void Worker::new_conversation() {
    std::lock_guard lock(_mutex);
    _conversation.clear();
    ++_conversation_number;
}

QVector<AnswerTurn> Worker::conversation() const {
    std::lock_guard lock(_mutex);
    return _conversation;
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
        _screen_serial = _view_owner;
        return;
    }
    _settle_unpainted();
    const std::uint64_t view = _next_serial();
    _view_owner = view; // the screen's question takes the window, as a press does
    {
        std::lock_guard lock(_mutex);
        _last_transcript.clear();
        _last_screen = screen_text;
    }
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
        {
            std::lock_guard lock(_mutex);
            _current_token = token;
        }
        QuestionTimings timings;
        timings.stop = now_seconds();
        _generate_answer(QString(), token, timings, view, screen_text);
    });
}

void Worker::answer_painted() {
    QuestionTimings timings;
    {
        std::lock_guard lock(_mutex);
        if (!_awaiting_paint || !_owns_view(_awaiting_paint))
            return;
        _awaiting_paint = 0;
        timings = _paint_timings;
    }
    timings.painted = now_seconds();
    _log_timings(timings);
}

void Worker::_settle_unpainted() {
    QuestionTimings timings;
    {
        std::lock_guard lock(_mutex);
        if (!std::exchange(_awaiting_paint, 0))
            return;
        timings = _paint_timings;
    }
    _log_timings(timings);
}

void Worker::_log_timings(const QuestionTimings &timings) {
    qCInfo(lcWorker).noquote() << QStringLiteral("Timings: %1").arg(timings.text());
    std::lock_guard lock(_mutex);
    _last_timings = timings;
}

void Worker::read_prompt_ahead() {
    QString token;
    {
        std::lock_guard lock(_mutex);
        token = _current_token;
    }
    if (!token.isEmpty() && !_shutting_down)
        _read_prompt_ahead(token);
}

void Worker::_read_prompt_ahead(const QString &token) const {
    PromptAhead::Hint hint{_store->device_id(),     token,
                           _store->language(),      _store->answer_mode(),
                           _store->answer_length(), {}};
    {
        std::lock_guard lock(_mutex);
        hint.context.history = _conversation;
    }
    hint.context.background = UserContext(QFileInfo(_store->path()).absolutePath()).read();
    hint.context.answer_language = _store->answer_language();
    hint.context.key_points_language = _store->key_points_language();
    _prompt_ahead->tell(std::move(hint));
}

QuestionTimings Worker::last_timings() const {
    std::lock_guard lock(_mutex);
    return _last_timings;
}

void Worker::regenerate() {
    QString question;
    QString screen;
    QString token;
    {
        std::lock_guard lock(_mutex);
        question = _last_transcript;
        screen = _last_screen;
        token = _current_token;
    }
    if ((question.isEmpty() && screen.isEmpty()) || _shutting_down || is_recording())
        return;
    _settle_unpainted();
    const std::uint64_t view = _next_serial();
    _view_owner = view; // the answer on show now is the regenerated one
    _threads.spawn([this, question, screen, token, view] {
        _generate_answer(question, token, {}, view, screen, true);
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
    QString token;
    {
        std::lock_guard lock(_mutex);
        token = _current_token;
    }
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
