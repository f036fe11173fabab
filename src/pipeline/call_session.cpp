#include "pipeline/call_session.h"

#include "pipeline/worker.h"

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

} // namespace

CallSession::CallSession(SessionListener &listener, std::uint64_t serial, bool transcription_mode,
                         SessionParts me, SessionParts them)
    : _listener(listener)
    , _serial(serial)
    , _transcription_mode(transcription_mode) {
    SessionListener &sides = *this;
    them.permission = [] { return QStringLiteral("granted"); }; // the microphone's is asked
    them.outlives_system_sound = true;
    _me = std::make_shared<RecordingSession>(sides, kMe, transcription_mode,
                                             keeping_token(std::move(me), _mutex, _me_token));
    _them = std::make_shared<RecordingSession>(sides, kThem, transcription_mode,
                                               keeping_token(std::move(them), _mutex, _them_token));
}

CallSession::~CallSession() = default;

CallSession::Side CallSession::side_of(std::uint64_t serial) {
    return serial == kMe ? Side::me : Side::them;
}

void CallSession::run() {
    {
        std::jthread them([this] { _them->run(); });
        _me->run();
    }
    _ask();
}

void CallSession::stop(double at) {
    _me->stop(at);
    _them->stop(at);
}

void CallSession::abort() {
    _aborted = true;
    _me->abort();
    _them->abort();
}

bool CallSession::_end_both(Side by) {
    const bool ended = _listener.session_ended_recording(_serial);
    const double now = now_seconds();
    (by == Side::me ? _them : _me)->stop(now);
    return ended;
}

// After both sides have flushed: the call's turns are the question; the screen goes with it.
void CallSession::_ask() {
    if (_aborted)
        return;
    const QString screen = _transcription_mode ? QString() : _listener.session_screen(_serial);
    QString question, token;
    QuestionTimings timings;
    bool heard_nothing = false;
    {
        std::lock_guard lock(_mutex);
        if (_failed)
            return;
        question = _transcript.question();
        token = _me_token.isEmpty() ? _them_token : _me_token;
        timings = _timings;
        heard_nothing = _me_heard_nothing && question.isEmpty();
        if (!_have_timings)
            timings.stop = now_seconds();
    }
    if (question.isEmpty() && screen.isEmpty()) {
        if (heard_nothing)
            _listener.session_heard_nothing(_serial);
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
        shown = _transcript.text();
    }
    _listener.session_transcript(_serial, shown, final);
}

// The microphone's session ending itself ends the call; the other side's ends only its own
// part (its failures and closed socket are handled where they are reported).
bool CallSession::session_ended_recording(std::uint64_t serial) {
    return side_of(serial) == Side::me ? _end_both(Side::me) : false;
}

void CallSession::session_failed(std::uint64_t serial, const QString &message) {
    {
        std::lock_guard lock(_mutex);
        if (std::exchange(_failed, true))
            return; // the first failure is the one shown
    }
    if (side_of(serial) == Side::them)
        _end_both(Side::them);
    // Nothing is asked after a failure: the other side stops waiting for its token or socket.
    (side_of(serial) == Side::me ? _them : _me)->abort();
    _listener.session_failed(_serial, message);
}

void CallSession::session_heard_nothing(std::uint64_t serial) {
    if (side_of(serial) != Side::me)
        return; // the other side silent is no failure: the question may be the user's
    std::lock_guard lock(_mutex);
    _me_heard_nothing = true;
}

// A closed socket on either side ends the call, as a stop press would: what both sides said
// until then is still asked.
void CallSession::session_error(std::uint64_t serial, const QString &message) {
    if (side_of(serial) == Side::them)
        _end_both(Side::them);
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
