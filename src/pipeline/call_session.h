#pragma once
// CallSession: a recording of both sides of a call. The microphone ("Ich") and what the
// computer plays ("Gegenüber") are each a RecordingSession of their own, with their own
// speech-to-text connection, so the transcript knows who said what; their turns are put in
// the order they were spoken, and at the stop the question is the call's turns, labelled.
// To the worker it reports as one session.

#include "pipeline/call_transcript.h"
#include "pipeline/recording_session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvora {

class CallSession : public Recording, private SessionListener {
public:
    // `me`: the microphone's parts; `them`: the system sound's.
    CallSession(SessionListener &listener, std::uint64_t serial, bool transcription_mode,
                SessionParts me, SessionParts them);
    ~CallSession() override;
    CallSession(const CallSession &) = delete;
    CallSession &operator=(const CallSession &) = delete;

    // Runs the other side's session on a thread of its own (joined before it returns) and the
    // microphone's on the calling thread, then asks what the call said.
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
    void session_heard_nothing(std::uint64_t serial) override;
    void session_error(std::uint64_t serial, const QString &message) override;
    void session_warning(std::uint64_t serial, const QString &message) override;
    QString session_screen(std::uint64_t serial) override;
    void session_asked(std::uint64_t serial, const QString &question, const QString &screen,
                       const QString &token, const QuestionTimings &timings) override;
    void session_transcribed(std::uint64_t serial, const QString &text,
                             const QuestionTimings &timings) override;

    // One side ended the recording: the other side stops too. True when the recording was
    // still running.
    bool _end_both(Side by);
    void _ask();

    SessionListener &_listener;
    const std::uint64_t _serial;
    const bool _transcription_mode;
    std::atomic<bool> _aborted{false};

    std::mutex _mutex; // the fields below
    CallTranscript _transcript;
    bool _failed = false;           // a failure ended the call and has been reported
    bool _me_heard_nothing = false; // the microphone's session found no speech
    QString _me_token;              // each side's newest token
    QString _them_token;
    QuestionTimings _timings; // the microphone's, else the other side's
    bool _have_timings = false;

    // Shared: their sockets' callbacks hold them weakly. Made last, after the fields above.
    std::shared_ptr<RecordingSession> _me;
    std::shared_ptr<RecordingSession> _them;
};

} // namespace zelvora
