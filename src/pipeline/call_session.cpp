#include "pipeline/call_session.h"

#include "core/clock.h"
#include "core/logging.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <utility>

namespace zelvora {

namespace {

constexpr std::uint64_t kMe = 1;
constexpr std::uint64_t kThem = 2;

// Each side's token is kept as it is fetched (the newest, after a socket carried on): the
// question goes with the microphone's, or the other side's when the microphone had none.
SessionParts keeping_token(SessionParts parts, std::mutex &mutex, QString &token) {
    parts.token = [fetch = std::move(parts.token), &mutex, &token](bool transcription) {
        QString fetched = fetch(transcription);
        std::lock_guard lock(mutex);
        token = fetched;
        return fetched;
    };
    return parts;
}

// The microphone's capture with the speakers' echo taken out. Its sound waits for the
// reference of the same span, so its close hands on what still waited.
class CancelledInput : public AudioInput {
public:
    using Open = std::function<std::unique_ptr<AudioInput>(Sink, Failure)>;
    CancelledInput(EchoCanceller &echo, const Open &open, Sink sink, Failure failure)
        : _echo(echo)
        , _sink(std::move(sink))
        , _inner(open(
              [this](QByteArray block) {
                  QByteArray ready = _echo.near(block);
                  if (!ready.isEmpty())
                      _sink(std::move(ready));
              },
              std::move(failure))) {}

    QString open(bool permission_unavailable) override {
        return _inner->open(permission_unavailable);
    }
    void close() override {
        std::lock_guard lock(_closing); // a second caller returns once the rest is handed on
        _inner->close();
        if (std::exchange(_flushed, true))
            return;
        QByteArray rest = _echo.flush();
        if (!rest.isEmpty())
            _sink(std::move(rest));
    }

private:
    EchoCanceller &_echo;
    const Sink _sink;
    std::mutex _closing;
    bool _flushed = false;
    const std::unique_ptr<AudioInput> _inner; // last: its thread calls the members above
};

} // namespace

CallSession::CallSession(SessionListener &listener, std::uint64_t serial, bool transcription_mode,
                         std::optional<SessionParts> me, SessionParts them, bool auto_answer,
                         bool echo_cancellation, EchoMaker make_echo)
    : _listener(listener)
    , _serial(serial)
    , _transcription_mode(transcription_mode)
    , _auto_answer(auto_answer && !transcription_mode)
    , _transcript(me.has_value()) {
    SessionListener &sides = *this;
    if (me && echo_cancellation) {
        try {
            _echo = make_echo ? make_echo() : std::make_unique<EchoCanceller>();
        } catch (const std::exception &e) {
            const QString why = QString::fromUtf8(e.what());
            qCWarning(lcWorker).noquote()
                << QStringLiteral("Echo cancellation is off for this call: %1").arg(why);
            // Without it the speakers' sound goes into the user's lines: the window must say
            // so, as it says when the other side's sound is lost.
            _echo_warning = QString::fromUtf8("Echounterdrückung aus: %1. Ohne Headset stehen "
                                              "die Worte des Gegenübers auch in deinen Zeilen.")
                                .arg(why);
        }
    }
    if (me) {
        them.permission = [] { return QStringLiteral("granted"); }; // the microphone's is asked
        them.outlives_system_sound = true;
        _me = std::make_shared<RecordingSession>(
            sides, kMe, transcription_mode,
            keeping_token(_hearing_me(std::move(*me)), _mutex, _me_token));
    }
    them = _hearing_them(std::move(them));
    _them = std::make_shared<RecordingSession>(sides, kThem, transcription_mode,
                                               keeping_token(std::move(them), _mutex, _them_token));
}

CallSession::~CallSession() {
    if (_draft) // never the case after run(): its end drops the draft
        _draft->drop();
}

CallSession::Side CallSession::side_of(std::uint64_t serial) {
    return serial == kMe ? Side::me : Side::them;
}

void CallSession::run() {
    if (!_echo_warning.isEmpty())
        _listener.session_warning(_serial, _echo_warning);
    {
        // Stopped and joined (first) when both sides have flushed: what they said last is asked
        // at the stop, not answered by itself.
        std::jthread watch;
        if (_auto_answer)
            watch = std::jthread([this](std::stop_token stop) { _watch(stop); });
        if (_me) {
            std::jthread them([this] { _them->run(); });
            _me->run();
        } else {
            _them->run();
        }
    }
    _drop_draft();
    _ask();
}

void CallSession::stop(double at) {
    _stopped = true;
    if (_me)
        _me->stop(at);
    _them->stop(at);
}

void CallSession::abort() {
    _aborted = true;
    _drop_draft(); // an answer thread waiting for the turn's end goes at once
    if (_me)
        _me->abort();
    _them->abort();
}

bool CallSession::_end_both(Side by) {
    const bool ended = _listener.session_ended_recording(_serial);
    _stopped = true;
    const double now = now_seconds();
    if (RecordingSession *other = _session_of(by == Side::me ? Side::them : Side::me))
        other->stop(now);
    return ended;
}

SessionParts CallSession::_hearing_them(SessionParts them) {
    if (!_echo && !_auto_answer)
        return them;
    them.audio = [open = std::move(them.audio), this](AudioInput::Sink sink,
                                                      AudioInput::Failure failure) {
        return open(
            [this, sink = std::move(sink)](QByteArray block) {
                if (_echo)
                    _echo->far(block);
                if (_auto_answer) {
                    {
                        std::lock_guard lock(_mutex);
                        _turns.heard_block(block, _them_clock.block_end(block, now_seconds()));
                    }
                    _wake_watch();
                }
                sink(std::move(block));
            },
            std::move(failure));
    };
    return them;
}

SessionParts CallSession::_hearing_me(SessionParts me) {
    if (!_echo)
        return me;
    me.audio = [open = std::move(me.audio), this](AudioInput::Sink sink,
                                                  AudioInput::Failure failure) {
        return std::unique_ptr<AudioInput>(
            std::make_unique<CancelledInput>(*_echo, open, std::move(sink), std::move(failure)));
    };
    return me;
}

void CallSession::_watch(std::stop_token stop) {
    // Woken by each block of their sound and each change of their words; a look at least this
    // often for words that are never finalised.
    constexpr auto kLook = std::chrono::milliseconds(50);
    std::unique_lock lock(_wake_mutex);
    while (!stop.stop_requested()) {
        _wake.wait_for(lock, stop, kLook, [this] { return std::exchange(_woken, false); });
        if (stop.stop_requested() || _stopped || _aborted)
            return;
        lock.unlock(); // the look takes the call's own mutex, never both
        _look();
        lock.lock();
    }
}

void CallSession::_wake_watch() {
    {
        std::lock_guard lock(_wake_mutex);
        _woken = true;
    }
    _wake.notify_one();
}

// The token the question goes with (see keeping_token).
QString CallSession::_token_locked() const {
    return _me_token.isEmpty() ? _them_token : _me_token;
}

void CallSession::_look() {
    std::shared_ptr<AnswerGate> dropped, sent, confirmed;
    std::shared_ptr<Marks> marks;
    TurnEnd::Look look;
    AnswerGate::Decision decision;
    QString question, token;
    QuestionTimings timings;
    {
        std::lock_guard lock(_mutex);
        if (_failed)
            return;
        const double now = now_seconds();
        look = _turns.look(now, _transcript.their_heard_words(), !_transcript.pending(Side::them));
        if (look.drop)
            dropped = std::exchange(_draft, nullptr);
        if (look.send) {
            // The words as heard now: their newest partial when the final isn't in yet.
            sent = _draft = std::make_shared<AnswerGate>();
            marks = _draft_marks = std::make_shared<Marks>();
            question = _transcript.heard_question();
            token = _token_locked();
            timings.stop = look.last_word; // the end of the other side's question
        }
        if (look.confirm) {
            confirmed = std::exchange(_draft, nullptr);
            _draft_marks->before = _transcript.mark();
            _transcript.mark_answered();
            _draft_marks->asked = _transcript.mark();
            _draft_marks->set = true;
            decision = {now, look.drafts_started, look.drafts_dropped, look.first_draft};
            _answered_any = true;
        }
    }
    if (look.finalize)
        _them->finalize();
    if (dropped) {
        dropped->drop();
        qCInfo(lcWorker).noquote()
            << QStringLiteral("A drafted answer was dropped: the other side went on");
    }
    if (sent) {
        if (_draft_screen.isEmpty())
            _draft_screen = _listener.session_screen(_serial);
        // The answer runs on a thread of its own and may end after the call.
        _listener.session_answer_due(
            _serial, question, _draft_screen, token, timings,
            [call = weak_from_this(), marks] {
                if (const auto alive = call.lock())
                    alive->_unanswered(*marks);
            },
            sent);
    }
    if (confirmed) {
        _draft_screen.clear();
        confirmed->open(decision);
    }
}

void CallSession::_drop_draft() {
    std::shared_ptr<AnswerGate> draft;
    {
        std::lock_guard lock(_mutex);
        draft = std::exchange(_draft, nullptr);
        _turns.abandon();
    }
    if (draft)
        draft->drop();
}

void CallSession::_unanswered(const Marks &marks) {
    std::lock_guard lock(_mutex);
    if (marks.set && _transcript.mark() == marks.asked)
        _transcript.restore(marks.before);
}

// After both sides have flushed: the call's turns are the question; the screen goes with it.
void CallSession::_ask() {
    if (_aborted)
        return;
    // A dropped draft's screen goes with what is asked now.
    QString screen = std::exchange(_draft_screen, QString());
    if (screen.isEmpty() && !_transcription_mode)
        screen = _listener.session_screen(_serial);
    QString question, token;
    QuestionTimings timings;
    bool heard_nothing = false;
    bool all_answered = false;
    QString silence_reason;
    {
        std::lock_guard lock(_mutex);
        if (_failed)
            return;
        question = _transcript.question();
        token = _token_locked();
        timings = _timings;
        all_answered = _answered_any && question.isEmpty();
        heard_nothing = _lead_heard_nothing && question.isEmpty() && !all_answered;
        silence_reason = _lead_silence_reason;
        if (!_have_timings)
            timings.stop = now_seconds();
    }
    if (question.isEmpty() && screen.isEmpty()) {
        if (all_answered)
            _listener.session_all_answered(_serial);
        else if (heard_nothing)
            _listener.session_heard_nothing(_serial, silence_reason);
        return; // a closed socket said so already
    }
    if (!question.isEmpty())
        _listener.session_transcript(_serial, question, true);
    if (_transcription_mode)
        _listener.session_transcribed(_serial, question, timings);
    else
        _listener.session_asked(_serial, question, screen, token, timings);
}

void CallSession::session_transcript(std::uint64_t serial, const QString &text, bool final) {
    QString shown;
    {
        std::lock_guard lock(_mutex);
        _transcript.update(side_of(serial), text, final);
        if (side_of(serial) == Side::them)
            _turns.words_changed(now_seconds());
        shown = _transcript.text();
    }
    if (_auto_answer && side_of(serial) == Side::them)
        _wake_watch();
    _listener.session_transcript(_serial, shown, final);
}

// The leading side's session ending itself ends the call; the other side's ends only its own
// part (its failures and closed socket are handled where they are reported).
bool CallSession::session_ended_recording(std::uint64_t serial) {
    return side_of(serial) == _lead() ? _end_both(_lead()) : false;
}

void CallSession::session_failed(std::uint64_t serial, const QString &message) {
    {
        std::lock_guard lock(_mutex);
        if (std::exchange(_failed, true))
            return; // the first failure is the one shown
    }
    if (side_of(serial) != _lead())
        _end_both(side_of(serial));
    // Nothing is asked after a failure: the other side stops waiting for its token or socket.
    if (RecordingSession *other = _session_of(side_of(serial) == Side::me ? Side::them : Side::me))
        other->abort();
    _listener.session_failed(_serial, message);
}

void CallSession::session_heard_nothing(std::uint64_t serial, const QString &reason) {
    if (side_of(serial) != _lead()) {
        // The other side silent is no failure: the question may be the user's. Their service
        // giving up is said, though.
        if (!reason.isEmpty())
            _listener.session_warning(_serial, reason);
        return;
    }
    std::lock_guard lock(_mutex);
    _lead_heard_nothing = true;
    _lead_silence_reason = reason;
}

// A closed socket on either side ends the call, as a stop press would: what both sides said
// until then is still asked.
void CallSession::session_error(std::uint64_t serial, const QString &message) {
    if (side_of(serial) != _lead())
        _end_both(side_of(serial));
    _listener.session_error(_serial, message);
}

void CallSession::session_warning(std::uint64_t, const QString &message) {
    _listener.session_warning(_serial, message);
}

QString CallSession::session_screen(std::uint64_t) {
    return {}; // taken once for the whole call, when it asks
}

void CallSession::session_asked(std::uint64_t serial, const QString &, const QString &,
                                const QString &, const QuestionTimings &timings) {
    std::lock_guard lock(_mutex);
    if (side_of(serial) == Side::me || !_have_timings) {
        _timings = timings;
        _have_timings = true;
    }
}

void CallSession::session_transcribed(std::uint64_t serial, const QString &,
                                      const QuestionTimings &timings) {
    session_asked(serial, {}, {}, {}, timings);
}

} // namespace zelvora
