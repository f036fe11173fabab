#pragma once
// SpeechStream: one speech-to-text connection of a recording, as the recording session sees
// it. DeepgramSTTClient is the program's; tests put a scripted one in its place to run the
// session's steps on one thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace zelvora {

// How a flush ended.
struct FlushResult {
    enum class End {
        closed,     // the service closed after its last results (or no socket was open)
        silent,     // a service that had said nothing was given up after the finish time-out
        unfinished, // a service still at work was given up at its own bound, before its close
    };
    End end = End::closed;
    // When the flush gave up, or the service closed the socket in error: the last partial's
    // words that no final after it covered.
    QString uncovered;
};

class SpeechStream {
public:
    using TextCallback = std::function<void(const QString &)>;
    // Where the results go, on the connection's own thread.
    struct Callbacks {
        TextCallback partial;
        TextCallback final;
        TextCallback error; // the connection failed or the service closed it
    };

    virtual ~SpeechStream() = default;

    // Opens the connection and waits for it; returns either way (is_connected says which).
    virtual void connect() = 0;
    // One block if the connection is open, else dropped. Never throws, never waits.
    virtual void send_audio(const QByteArray &data) = 0;
    // Asks for the last results, waits for the service's close (every result it had still to
    // send has come), then closes. Never throws.
    virtual FlushResult finish_and_disconnect() = 0;
    // Asks the service to end the utterance heard so far now and send its final, instead of
    // after its own pause (the speaker paused where their turn may end). Never waits; a
    // connection that isn't open drops it.
    virtual void finalize() {}
    // Closes at once and ends any wait of connect or finish on another thread.
    virtual void disconnect() = 0;
    virtual bool is_connected() const = 0;
    // How many seconds the service keeps this connection open, once it has said so; 0 before.
    virtual int session_limit() const = 0;
};

} // namespace zelvora
