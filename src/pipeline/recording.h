#pragma once
// Recording: what the worker runs for one press, one side (RecordingSession) or both sides of
// a call (CallSession).

namespace zelvora {

class Recording {
public:
    virtual ~Recording() = default;
    // The recording thread's body: every step from the permission probe to the question.
    virtual void run() = 0;
    // The stop press, any thread: the recording ends at `at` (seconds on the steady clock);
    // returns when the capture's last samples have been handed on.
    virtual void stop(double at) = 0;
    // At shutdown, any thread: ends every wait, closes the capture and the sockets, and
    // nothing more is asked.
    virtual void abort() = 0;
};

} // namespace zelvora
