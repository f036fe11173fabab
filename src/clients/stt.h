#pragma once
// DeepgramSTTClient: one recording session's audio over the backend's speech-to-text
// socket, and the partial and final transcripts that come back.
//
// The socket lives on a thread of its own with its own event loop. Own the client through a
// std::shared_ptr: the socket thread reaches it through a weak reference, so a late message
// after the owner let go finds nothing instead of a destroyed client.

#include "clients/client_error.h"
#include "clients/event.h"
#include "clients/speech_stream.h"
#include "core/constants.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QWebSocket;

namespace zelvora {

// Where the socket goes and how long its waits last: the program keeps the defaults; tests
// make them shorter.
struct SttOptions {
    QString ws_url = WS_URL;
    QString ca_bundle = CA_BUNDLE;
    double connect_timeout = 10.0; // seconds
    double finish_timeout = 3.0;   // a flush's wait for a service that has said nothing
    // A flush's wait for a service at work (it has sent a partial, or answers the flush) that
    // named no bounds of its own.
    double working_timeout = 15.0;
    double close_timeout = 2.0; // for the server's answering close frame
    double join_timeout = 3.0;
};

class DeepgramSTTClient : public SpeechStream,
                          public std::enable_shared_from_this<DeepgramSTTClient> {
public:
    using Options = SttOptions;

    DeepgramSTTClient(QString device_id, QString token, QString language = QStringLiteral("de"),
                      TextCallback on_partial = {}, TextCallback on_final = {},
                      TextCallback on_error = {}, Options options = Options());
    ~DeepgramSTTClient() override;

    // Opens the socket on its own thread and waits up to the connect time-out for it to open.
    // Returns either way; throws only when the socket thread can't be started.
    void connect() override;
    // Sends one block if the socket is open, else drops it. Never throws, never waits.
    void send_audio(const QByteArray &data) override;
    // Asks the service to flush and waits for its close, which comes after its last results
    // (not at all when the socket is not open), then closes. A service that has said nothing
    // is given the finish time-out; one at work (it has sent a partial, or answers the flush,
    // be it only to say that it decodes) the bounds it named: its socket's length and its
    // idle limit. Never throws.
    FlushResult finish_and_disconnect() override;
    // Sends Finalize if the socket is open, after the audio sent before it. Never waits.
    void finalize() override;
    // Closes at once, and ends any wait of connect or finish_and_disconnect on another
    // thread. Never throws; safe twice and from two threads at once.
    void disconnect() override;

    bool is_connected() const override { return _connected.is_set(); }
    // How many seconds the service keeps this socket open, once it has said so; 0 before.
    int session_limit() const override { return _session_limit; }
    // How many seconds the service keeps a socket that sends nothing, once it has said so.
    int idle_limit() const { return _idle_limit; }
    // The address with the query, percent-encoded (it holds the token: never log it).
    QUrl address() const;

private:
    struct Socket;
    void _on_open();
    void _on_message(const QString &text);
    void _on_ws_error(FailureKind kind, const QString &message);
    void _on_close(std::optional<int> close_status_code);
    void _disconnect();
    void _report(const QString &message);
    void _post_while_connected(std::function<void(QWebSocket &)> send);
    // When a flush that began at `start` gives up on the service.
    std::chrono::steady_clock::time_point
    _flush_deadline(std::chrono::steady_clock::time_point start, bool working) const;
    QString _uncovered() const;

    QString _device_id;
    QString _token;
    QString _language;
    TextCallback _on_partial;
    TextCallback _on_final;
    TextCallback _on_error;
    Options _options;

    mutable std::mutex _handle_mutex; // guards _ws
    std::shared_ptr<Socket> _ws;      // the connection object; absent after a disconnect
    std::shared_ptr<Socket> _thread;  // the socket thread's owner; kept after a disconnect
    Event _connected;
    Event _service_closed;
    std::atomic<int> _session_limit{0}; // seconds; written on the socket thread
    std::atomic<int> _idle_limit{0};    // seconds; written on the socket thread
    // What the flush needs to know of the results, written on the socket thread.
    mutable std::mutex _results_mutex;
    std::chrono::steady_clock::time_point _opened_at; // when the socket opened
    bool _heard_partial = false;  // the service has sent a partial: it works on speech
    bool _flushing = false;       // the flush request went out
    bool _answered_flush = false; // a result, or its notice that it decodes, came after it
    QString _last_partial;        // the newest partial as it came
    qsizetype _covered_words = 0; // words of the finals since it: they cover its first words
    bool _failed = false;         // the socket failed, or the service closed it in error
};

} // namespace zelvora
