#pragma once
// CallSession: a recording of both sides of a call. The microphone ("Ich") and what the
// computer plays ("Gegenüber") are each a RecordingSession of their own, with their own
// speech-to-text connection, so the transcript knows who said what; their turns are put in
// the order they were spoken, and at the stop the question is the call's turns since the last
// answer, labelled. With `auto_answer` it also watches the other side: when their turn ends
// and asks something, the answer starts while the recording goes on. It is drafted at the
// first short pause of a turn that reads finished, and shown once the turn's end is
// confirmed; when the speaker goes on, the draft is dropped and the whole turn asked again. A call
// may be of the other side alone (the system's sound): its transcript then has no labels. To the
// worker it reports as one session.

#include "pipeline/answer_gate.h"
#include "pipeline/call_transcript.h"
#include "pipeline/echo_canceller.h"
#include "pipeline/recording_session.h"
#include "pipeline/turn_end.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zelvora {

// Made shared (make_shared): an answer asked by the call may report back after the call ended.
class CallSession : public Recording,
                    public std::enable_shared_from_this<CallSession>,
                    private SessionListener {
public:
    // `me`: the microphone's parts (none: only the other side is heard); `them`: the system
    // sound's.
    // `echo_cancellation`: the microphone's sound goes through the echo canceller, the other
    // side's sound its reference (off only to measure what it removes). `make_echo` makes the
    // canceller (none: WebRTC's); when it throws, the call goes on without one and says so.
    using EchoMaker = std::function<std::unique_ptr<EchoCanceller>()>;
    CallSession(SessionListener &listener, std::uint64_t serial, bool transcription_mode,
                std::optional<SessionParts> me, SessionParts them, bool auto_answer = false,
                bool echo_cancellation = true, EchoMaker make_echo = {});
    ~CallSession() override;
    CallSession(const CallSession &) = delete;
    CallSession &operator=(const CallSession &) = delete;

    // Runs the other side's session on a thread of its own (joined before it returns) and the
    // microphone's on the calling thread (with no microphone, the other side's there), then
    // asks what the call said since the last answer.
    void run() override;
    void stop(double at) override;
    void abort() override;

private:
    using Side = CallTranscript::Side;
    static Side side_of(std::uint64_t serial);

    // The two sessions' reports (their serial names the side), on their threads.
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
    void session_answer_due(std::uint64_t, const QString &, const QString &, const QString &,
                            const QuestionTimings &, std::function<void()>,
                            std::shared_ptr<AnswerGate>) override {}
    void session_all_answered(std::uint64_t) override {}

    // The side whose end ends the call: the microphone, or the other side when it is alone.
    Side _lead() const { return _me ? Side::me : Side::them; }
    RecordingSession *_session_of(Side side) const {
        return (side == Side::me ? _me : _them).get();
    }
    // One side ended the recording: the other side stops too. True when the recording was
    // still running.
    bool _end_both(Side by);
    void _ask();
    // The other side's sound on its way to their socket: the echo canceller's reference, and
    // its pauses end their turns.
    SessionParts _hearing_them(SessionParts them);
    // The microphone's sound on its way to its socket, without the speakers' echo.
    SessionParts _hearing_me(SessionParts me);
    // Until the recording ends: answers each of the other side's turns that asks something.
    void _watch(std::stop_token stop);
    // Their sound or words changed: the watch looks again at once.
    void _wake_watch();
    // Drafts, drops and confirms the other side's turn's answer as the turn stands now.
    void _look();
    // The call ends with a draft still out: it is dropped (its words are asked at the stop).
    void _drop_draft();
    // Where the transcript's answered mark stood before a confirmed answer and after it.
    struct Marks {
        CallTranscript::Mark before, asked;
        bool set = false; // confirmed
    };
    // The answer confirmed with `marks` could not be had: its words are unanswered again,
    // unless a later answer has covered them since.
    void _unanswered(const Marks &marks);
    QString _token_locked() const; // under `_mutex`

    SessionListener &_listener;
    const std::uint64_t _serial;
    const bool _transcription_mode;
    const bool _auto_answer;
    std::atomic<bool> _aborted{false};
    std::atomic<bool> _stopped{false}; // the stop press: nothing more is answered by itself
    // Null without a microphone, when switched off or when it can't be set up. Its two ends
    // run on the two captures' threads, which are closed before the call goes.
    std::unique_ptr<EchoCanceller> _echo;
    QString _echo_warning; // why it couldn't be set up, for the window; set before run()

    std::mutex _mutex; // the fields below
    CallTranscript _transcript;
    bool _failed = false;             // a failure ended the call and has been reported
    bool _lead_heard_nothing = false; // the leading side's session found no speech
    QString _lead_silence_reason;     // and why, when its service didn't finish
    TurnEnd _turns;
    // Where the other side's sound has come to: its blocks' own length, so that a pause is
    // as long as the quiet heard, however the blocks were bunched on their way; set back to
    // the clock when sound was lost.
    struct SoundClock {
        double at = 0.0;
        double block_end(const QByteArray &block, double now) {
            at += double(block.size()) / (2.0 * 16000.0);
            if (at < now - 0.5)
                at = now;
            return at;
        }
    } _them_clock;
    // The draft out for the other side's turn, until it is confirmed or dropped, and the
    // marks its answer's failure goes back to.
    std::shared_ptr<AnswerGate> _draft;
    std::shared_ptr<Marks> _draft_marks;
    bool _answered_any = false; // a turn was answered while the call went on
    QString _me_token;          // each side's newest token
    QString _them_token;
    QuestionTimings _timings; // the microphone's, else the other side's
    bool _have_timings = false;

    // The screen's text that goes with the turn's drafts, taken at the first (only the watch
    // thread, then the recording thread after it has joined the watch).
    QString _draft_screen;
    // The watch's wake-up: their sound or words changed.
    std::mutex _wake_mutex;
    std::condition_variable_any _wake;
    bool _woken = false; // under `_wake_mutex`

    // Shared: their sockets' callbacks hold them weakly. Made last, after the fields above;
    // `_me` is null when only the other side is heard.
    std::shared_ptr<RecordingSession> _me;
    std::shared_ptr<RecordingSession> _them;
};

} // namespace zelvora
