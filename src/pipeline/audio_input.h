#pragma once
// AudioInput: what a recording session hears, as 16 kHz mono s16 blocks, seen from the
// session. AudioSource is the program's (the microphone, the system's sound or both); tests
// put a scripted one in its place to run the session's steps on one thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace zelvora {

class AudioInput {
public:
    // One block for the socket, on an audio thread (or on the closing thread for the tail).
    using Sink = std::function<void(QByteArray block)>;
    // The system's sound ended by itself (its output went away): the reason, on its thread.
    using Failure = std::function<void(const QString &reason)>;

    virtual ~AudioInput() = default;

    // Opens and starts; returns the message for the window when it can't (what did open is
    // closed again), empty when it runs. A close() that comes while it opens wins.
    virtual QString open(bool permission_unavailable) = 0;
    // Idempotent, from any thread but an audio thread: returns when the capture is closed and
    // its last samples have reached the sink, so a flush that follows never overtakes them.
    virtual void close() = 0;
};

} // namespace zelvora
