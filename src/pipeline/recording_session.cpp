#include "pipeline/recording_session.h"

#include "core/clock.h"
#include "core/logging.h"
#include "pipeline/mic_permission.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace zelvora {

namespace {

QString what(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

// A flush that gave up on a service still at work: the words shown may lack their end.
const QString kUnfinished =
    QStringLiteral("Spracherkennung: nicht fertig geworden, Wörter fehlen evtl.");
// ... and nothing had come from it: not the same as nothing said.
const QString kNoResult = QStringLiteral("Spracherkennung: keine Antwort in der Zeit.");

// A carry-over that failed is tried again after this, then after twice as long, at most
// kLongestBackoff.
constexpr double kFirstBackoff = 0.5; // seconds
constexpr double kLongestBackoff = 5.0;

} // namespace

RecordingSession::RecordingSession(SessionListener &listener, std::uint64_t serial,
                                   bool transcription_mode, SessionParts parts)
    : _listener(listener)
    , _serial(serial)
    , _transcription_mode(transcription_mode)
    , _parts(std::move(parts))
    , _press_time(now_seconds())
    , _audio(_parts.audio(
          // The source is closed before the session goes: its callbacks never outlive it.
          [this](QByteArray block) { _accept(std::move(block)); },
          [this](const QString &reason) { _on_system_audio_failure(reason); })) {}

RecordingSession::~RecordingSession() {
    _close_capture();
}

void RecordingSession::run() {
    // The capture starts first, at the press: what is said while the token and the socket
    // are still on their way waits in the pending queue instead of being lost.
    QString permission;
    if (!_check_permission(permission) || !_start_capture(permission))
        return;
    if (_aborted || !_obtain_token() || _aborted || !_connect_socket()) {
        _close_capture(); // failures have closed it already; a shutdown not
        return;
    }
    // A socket that failed at once has ended the recording: the steps below then close it and
    // find nothing to ask.
    _go_live();
    _wait_for_stop();
    _flush();
    // A screen attached while recording is a question of its own even when nothing was said.
    const QString screen = _transcription_mode ? QString() : _listener.session_screen(_serial);
    const QString question = _choose_question(!screen.isEmpty());
    if ((question.isEmpty() && screen.isEmpty()) || _aborted)
        return; // nothing to ask, or a closing program asks nothing more
    if (_transcription_mode)
        _listener.session_transcribed(_serial, question, _timings());
    else // with this session's own token: a newer transcription-only one's would be refused
        _listener.session_asked(_serial, question, screen, _token, _timings());
}

bool RecordingSession::_is_abandoned() const {
    std::lock_guard lock(_mutex);
    return _abandoned;
}

void RecordingSession::_fail(const QString &message) {
    _close_capture(); // the microphone is off before the window hears of the failure
    _end_recording();
    _listener.session_failed(_serial, message);
}

bool RecordingSession::_mark_stopped(double at) {
    {
        std::lock_guard lock(_mutex);
        if (_stopped)
            return false;
        _stopped = true;
        _stop_time = at;
    }
    _changed.notify_all();
    return true;
}

bool RecordingSession::_end_recording() {
    return _mark_stopped(now_seconds()) && _listener.session_ended_recording(_serial);
}

void RecordingSession::stop(double at) {
    _mark_stopped(at);
    _close_capture();
}

// A socket error or a close by the service while this session records ends the recording,
// as a stop press would: the window has turned to its not-recording look, so the microphone
// must not go on behind it. What was heard until then still becomes the question.
void RecordingSession::_on_socket_error(std::uint64_t generation, const QString &message) {
    {
        std::lock_guard lock(_mutex);
        if (generation != _generation) { // a socket this recording has carried on from
            qCWarning(lcWorker).noquote()
                << QStringLiteral("An earlier socket of this recording ended: %1").arg(message);
            return;
        }
        _abandoned = true; // the flush has nothing to wait for
    }
    const bool ended = _end_recording();
    _listener.session_error(_serial, QStringLiteral("Spracherkennung: %1").arg(message));
    if (ended) {
        qCWarning(lcWorker).noquote() << QStringLiteral(
            "Recording ended by the speech-to-text socket; what was heard is the question");
        _close_capture();
    }
}

bool RecordingSession::_check_permission(QString &permission) {
    permission = _parts.permission ? _parts.permission() : ensure_microphone_permission();
    if (permission == QLatin1String("denied")) {
        _fail(get_permission_error_message());
        return false;
    }
    return true;
}

QString RecordingSession::_fetch_token() {
    return _parts.token(_transcription_mode);
}

bool RecordingSession::_obtain_token() {
    try {
        _token = _fetch_token();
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

void RecordingSession::_on_partial(std::uint64_t generation, const QString &text) {
    stamp_once(_first_partial_time);
    QString partial;
    {
        std::lock_guard lock(_mutex);
        if (_holding && generation == _generation) {
            _held_partial = text;
            return;
        }
        _last_partial = _accumulated_transcript + text;
        partial = _last_partial.trimmed();
    }
    _listener.session_transcript(_serial, partial, false);
}

void RecordingSession::_on_final(std::uint64_t generation, const QString &text) {
    QString finals;
    bool took_over = false;
    {
        std::lock_guard lock(_mutex);
        if (_holding && generation == _generation) {
            _held_finals << text;
            _held_partial.clear(); // the final holds what the partial showed
            return;
        }
        _accumulated_transcript += text + u' ';
        finals = _accumulated_transcript.trimmed();
        // A final ends an utterance: the socket waiting to take over does so in the pause.
        if (_next && generation == _generation) {
            _take_over_locked();
            took_over = true;
        }
    }
    if (took_over)
        _changed.notify_all();
    _listener.session_transcript(_serial, finals, true);
}

// A speech-to-text client whose callbacks name its socket. They hold the session weakly: a
// late result after the session has gone finds nothing.
std::shared_ptr<SpeechStream> RecordingSession::_make_client(std::uint64_t generation,
                                                             const QString &token) {
    const std::weak_ptr<RecordingSession> weak = weak_from_this();
    SpeechStream::Callbacks callbacks;
    callbacks.partial = [weak, generation](const QString &text) {
        if (auto s = weak.lock())
            s->_on_partial(generation, text);
    };
    callbacks.final = [weak, generation](const QString &text) {
        if (auto s = weak.lock())
            s->_on_final(generation, text);
    };
    callbacks.error = [weak, generation](const QString &message) {
        if (auto s = weak.lock())
            s->_on_socket_error(generation, message);
        else // the session has ended and shown its outcome
            qCWarning(lcWorker).noquote()
                << QStringLiteral("A finished session's socket failed: %1").arg(message);
    };
    return _parts.speech(token, std::move(callbacks));
}

bool RecordingSession::_connect_socket() {
    auto stt = _make_client(0, _token);
    {
        // A shutdown that came before the client was published couldn't end its wait: it ends
        // here instead, and one that comes later finds the client and disconnects it.
        std::lock_guard lock(_mutex);
        if (_aborted)
            return false;
        _stt = stt;
        _socket_opened = now_seconds();
    }
    try {
        stt->connect();
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcWorker).noquote() << QStringLiteral("STT connection error: %1").arg(what(e));
        _fail(QStringLiteral("STT: %1").arg(what(e)));
        return false;
    }
}

// The capture starts at the press, before the token and the socket: a capture that can't
// open ends the session with its own message ("Mikrofon: ...", "Audio: ...").
bool RecordingSession::_start_capture(const QString &permission) {
    const QString failure = _audio->open(permission == QLatin1String("unavailable"));
    if (failure.isEmpty())
        return true;
    _fail(failure);
    return false;
}

// The system source ended under a running session: it ends the recording like a stop press,
// so what was captured still becomes the question, and the window says why.
// When the microphone is heard beside it (the other side of a call), the microphone goes on:
// only the other side's sound is gone, and the window says so without ending the recording.
// This session's own part ends as at a stop, so its words are kept and its socket, which
// would now hear nothing, is closed before the service closes it for being idle.
void RecordingSession::_on_system_audio_failure(const QString &reason) {
    qCCritical(lcWorker).noquote() << QStringLiteral("System audio error: %1").arg(reason);
    if (_parts.outlives_system_sound) {
        const QString shown =
            QStringLiteral("Audio: %1. Die Aufnahme läuft nur mit dem Mikrofon weiter.")
                .arg(reason);
        _listener.session_warning(_serial, shown);
        _mark_stopped(now_seconds());
        return;
    }
    _end_recording();
    _listener.session_error(_serial, QStringLiteral("Audio: %1").arg(reason));
}

// Blocks go to the socket once it is live, and wait in order until then.
void RecordingSession::_accept(QByteArray block) {
    stamp_once(_capture_time);
    {
        std::lock_guard lock(_pending_mutex);
        if (!_live) {
            if (_pending.size() >= _parts.pending_limit) {
                _pending.pop_front();
                if (!_pending_overflowed) {
                    _pending_overflowed = true;
                    qCWarning(lcWorker).noquote()
                        << QStringLiteral("Audio waiting for the socket passed %1 blocks; "
                                          "dropping the oldest")
                               .arg(_parts.pending_limit);
                }
            }
            _pending.push_back(std::move(block));
            return;
        }
    }
    _send(block);
}

void RecordingSession::_send(const QByteArray &block) {
    std::shared_ptr<SpeechStream> stt;
    {
        std::lock_guard lock(_mutex);
        stt = _stt;
    }
    if (stt)
        stt->send_audio(block); // never throws
}

void RecordingSession::finalize() {
    std::shared_ptr<SpeechStream> stt;
    {
        std::lock_guard lock(_mutex);
        stt = _stt;
    }
    if (stt)
        stt->finalize();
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

namespace {

// How long before the service's limit the next socket is opened: room for a token, a
// handshake and a pause to switch in.
double carry_margin(int limit) {
    return std::clamp(limit * 0.2, 1.0, 30.0);
}

} // namespace

// Recording, until the stop press (or a newer session, or the shutdown) clears the flag; a
// recording longer than the service keeps one socket open carries on over the next.
void RecordingSession::_wait_for_stop() {
    for (;;) {
        int limit = 0;
        {
            std::unique_lock lock(_mutex);
            if (_stt && !_abandoned)
                limit = _stt->session_limit();
            double carry_at = 0.0;
            if (limit > 0) {
                carry_at = std::max(_socket_opened + limit - carry_margin(limit), _carry_retry_at);
                // Past the limit nothing is tried any more: the service closes the socket,
                // which ends the recording.
                if (carry_at >= _socket_opened + limit)
                    limit = 0;
            }
            // The service names its limit right after the socket opens (an older one never):
            // until then, look again now and then. A wake (the clock moved, the stop) looks
            // again at once.
            if (_stopped)
                return;
            const auto until =
                limit > 0 ? steady_time_at(carry_at)
                          : std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            _changed.wait_until(lock, until);
            if (_stopped)
                return;
            if (limit <= 0 || now_seconds() < carry_at)
                continue;
        }
        _carry_over(limit);
    }
}

void RecordingSession::_carry_over(int limit) {
    qCInfo(lcWorker).noquote()
        << QStringLiteral("The speech-to-text socket nears the service's %1 s limit; opening the "
                          "next one")
               .arg(limit);
    // Tried again later, until the limit: a token call or a handshake that failed once (a
    // network hiccup, a busy service) need not end the recording at the service's limit.
    auto try_again_later = [this] {
        _carry_backoff =
            _carry_backoff > 0.0 ? std::min(_carry_backoff * 2, kLongestBackoff) : kFirstBackoff;
        _carry_retry_at = now_seconds() + _carry_backoff;
        qCInfo(lcWorker).noquote()
            << QStringLiteral("The next speech-to-text socket is tried again in %1 s")
                   .arg(_carry_backoff);
    };
    QString token;
    try {
        token = _fetch_token();
    } catch (const std::exception &e) {
        qCWarning(lcWorker).noquote()
            << QStringLiteral("No token for the next speech-to-text socket: %1").arg(what(e));
        try_again_later();
        return;
    }
    std::uint64_t generation = 0;
    double old_opened = 0.0;
    {
        std::lock_guard lock(_mutex);
        generation = _generation + 1;
        old_opened = _socket_opened;
    }
    auto next = _make_client(generation, token);
    const double opened = now_seconds();
    {
        std::lock_guard lock(_mutex); // a shutdown from now on ends its wait
        _connecting = next;
    }
    try {
        if (!_aborted)
            next->connect();
    } catch (const std::exception &e) {
        qCWarning(lcWorker).noquote() << QStringLiteral("STT connection error: %1").arg(what(e));
    }
    {
        std::lock_guard lock(_mutex);
        _connecting.reset();
    }
    if (_aborted || !next->is_connected()) {
        qCWarning(lcWorker).noquote()
            << QStringLiteral("The next speech-to-text socket did not open; this one goes on");
        next->disconnect();
        if (!_aborted)
            try_again_later();
        return;
    }
    _token = token; // the answer goes with the newest token
    _carry_retry_at = 0.0;
    _carry_backoff = 0.0;

    std::shared_ptr<SpeechStream> retiring, unused;
    std::uint64_t retiring_generation = 0;
    {
        std::unique_lock lock(_mutex);
        _next = next;
        _next_generation = generation;
        _next_opened = opened;
        // Taken over at the next final, or at the latest halfway through the margin left.
        const double latest = old_opened + limit - carry_margin(limit) / 2;
        _changed.wait_until(lock, steady_time_at(latest),
                            [&] { return !_next || _stopped || now_seconds() >= latest; });
        if (_next && _stopped)
            unused = std::exchange(_next, nullptr); // the flush finishes the socket there is
        else if (_next)
            _take_over_locked();
        retiring = _retiring;
        retiring_generation = _retiring_generation;
    }
    if (unused) {
        unused->disconnect();
        return;
    }
    qCInfo(lcWorker).noquote() << QStringLiteral("Speech-to-text carried on over the next socket");
    if (retiring) {
        // Its last results, to its close, come before the new socket's.
        const FlushResult flushed = retiring->finish_and_disconnect();
        _keep_unfinished(retiring_generation, flushed);
        if (flushed.end == FlushResult::End::unfinished)
            _listener.session_warning(_serial, kUnfinished); // the recording goes on
    }
    _release_held();
}

void RecordingSession::_take_over_locked() {
    _retiring_generation = _generation;
    _retiring = std::exchange(_stt, std::exchange(_next, nullptr));
    _generation = _next_generation;
    _socket_opened = _next_opened;
    _holding = true;
}

// The old socket has said its last: the new one's results, held until now, follow it.
void RecordingSession::_release_held() {
    QString finals, partial;
    {
        std::lock_guard lock(_mutex);
        _holding = false;
        _retiring.reset();
        for (const QString &f : std::exchange(_held_finals, {}))
            _accumulated_transcript += f + u' ';
        finals = _accumulated_transcript.trimmed();
        const QString held = std::exchange(_held_partial, {});
        if (!held.isEmpty()) {
            _last_partial = _accumulated_transcript + held;
            partial = _last_partial.trimmed();
        }
    }
    if (!finals.isEmpty())
        _listener.session_transcript(_serial, finals, true);
    if (!partial.isEmpty())
        _listener.session_transcript(_serial, partial, false);
}

void RecordingSession::_close_capture() {
    _audio->close();
}

// Closes the capture, then asks the service for the last final result and closes the socket.
void RecordingSession::_flush() {
    _close_capture();
    std::shared_ptr<SpeechStream> finishing;
    std::uint64_t generation = 0;
    {
        // Kept where a shutdown finds it: the wait for a service at work can be long.
        std::lock_guard lock(_mutex);
        finishing = _stt;
        _finishing = std::exchange(_stt, nullptr);
        generation = _generation;
        if (finishing && _aborted)
            _finishing.reset(); // the abort came first and missed it: nothing is waited for
    }
    if (finishing && (_is_abandoned() || _aborted)) {
        finishing->disconnect(); // its socket has failed (or the program closes): nothing comes
    } else if (finishing) {
        const FlushResult flushed = finishing->finish_and_disconnect();
        _keep_unfinished(generation, flushed);
        _flush_gave_up = flushed.end == FlushResult::End::unfinished;
    }
    {
        std::lock_guard lock(_mutex);
        _finishing.reset();
    }
    _flushed_time = now_seconds();
}

// A final slower than the service's bound must not take what its partial showed with it.
void RecordingSession::_keep_unfinished(std::uint64_t generation, const FlushResult &flushed) {
    if (flushed.uncovered.isEmpty())
        return;
    qCWarning(lcWorker).noquote() << QStringLiteral(
        "The speech-to-text flush gave up; the last partial's words that no final covered are "
        "kept");
    _on_final(generation, flushed.uncovered);
}

void RecordingSession::abort() {
    std::shared_ptr<SpeechStream> sockets[5];
    {
        std::lock_guard lock(_mutex);
        _aborted = true;
        _stopped = true;
        sockets[0] = _stt;
        sockets[1] = _next;
        sockets[2] = _retiring;
        sockets[3] = _connecting;
        sockets[4] = _finishing;
    }
    _changed.notify_all();
    _close_capture();
    for (const auto &stt : sockets)
        if (stt)
            stt->disconnect();
}

// The finals, else the last partial; empty (and reported) when there was no speech. After a
// socket failure (already shown) an empty transcript is not reported again.
QString RecordingSession::_choose_question(bool screen_attached) {
    QString question;
    {
        std::lock_guard lock(_mutex);
        question = _accumulated_transcript.trimmed();
        if (question.isEmpty())
            question = _last_partial.trimmed();
    }
    if (question.isEmpty()) {
        if (_is_abandoned())
            return question;
        if (screen_attached) {
            if (_flush_gave_up)
                _listener.session_warning(_serial, kUnfinished);
            return question;
        }
        // A service that gave up while at work heard something it couldn't finish: not the
        // same as nothing said.
        _listener.session_heard_nothing(_serial, _flush_gave_up ? kNoResult : QString());
        return question;
    }
    if (_flush_gave_up)
        _listener.session_warning(_serial, kUnfinished);
    _listener.session_transcript(_serial, question, true);
    return question;
}

QuestionTimings RecordingSession::_timings() const {
    QuestionTimings t;
    t.press = _press_time;
    t.capture = _capture_time;
    t.socket_ready = _socket_ready_time;
    t.first_partial = _first_partial_time;
    {
        std::lock_guard lock(_mutex);
        t.stop = _stop_time;
    }
    t.flushed = _flushed_time;
    return t;
}

} // namespace zelvora
