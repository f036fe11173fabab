#include "clients/stt.h"

#include "clients/service_access.h"
#include "clients/stt_message.h"
#include "core/logging.h"
#include "core/mailbox.h"
#include "wire.h"

#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace zelvora {

// The socket thread and the QWebSocket on it. Everything that touches `ws` runs on that
// thread: the other threads post work to `mailbox`, which lives there and goes with the
// Socket (never before a thread that may still post to it).
namespace {

// The socket's event loop. QThread::wait() hands the ended thread over under Qt's own locks,
// which the thread checker can't see; `ended`, set last on the thread, is what a joiner looks
// at once wait() returned, so that what the thread did is ordered before what follows.
class SocketThread : public QThread {
public:
    Event ended;
    QObject *context = nullptr; // the socket's parent; deleted here, with the socket

protected:
    void run() override {
        exec();
        delete context;
        context = nullptr;
        ended.set();
    }
};

} // namespace

struct DeepgramSTTClient::Socket {
    SocketThread thread;
    Mailbox mailbox;
    QObject *&context = thread.context;
    QWebSocket *ws = nullptr;    // socket thread only
    bool opened = false;         // socket thread only
    bool close_reported = false; // socket thread only
    bool closing = false;        // socket thread only: a close handshake began
    bool we_end = false;         // socket thread only: the client asked for the end
    QString last_error;          // socket thread only: Qt reports some failures twice
    Event closed;

    // Runs f on the socket thread; false once the thread no longer takes work.
    template <typename F> bool post(F f) {
        return thread.isRunning() && mailbox.post(std::move(f));
    }
};

namespace {

std::string seconds_text(double s) {
    return QString::number(s).toStdString();
}

} // namespace

DeepgramSTTClient::DeepgramSTTClient(QString device_id, QString token, QString language,
                                     TextCallback on_partial, TextCallback on_final,
                                     TextCallback on_error, Options options)
    : _device_id(std::move(device_id))
    , _token(std::move(token))
    , _language(std::move(language))
    , _on_partial(std::move(on_partial))
    , _on_final(std::move(on_final))
    , _on_error(std::move(on_error))
    , _options(std::move(options)) {}

DeepgramSTTClient::~DeepgramSTTClient() {
    _disconnect();
}

QUrl DeepgramSTTClient::address() const {
    // Each value is percent-encoded: a "&" or "#" in it must not change the query.
    const QByteArray url = _options.ws_url.toUtf8() + wire::SOCKET_PATH + QByteArray("?language=") +
                           QUrl::toPercentEncoding(_language) +
                           "&deviceId=" + QUrl::toPercentEncoding(_device_id) +
                           "&token=" + QUrl::toPercentEncoding(_token);
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

void DeepgramSTTClient::connect() {
    const std::weak_ptr<DeepgramSTTClient> weak = weak_from_this();
    if (weak.expired())
        throw std::runtime_error("the speech-to-text client must be owned by a shared_ptr");

    auto socket = std::make_shared<Socket>();
    socket->context = new QObject;
    socket->mailbox.moveToThread(&socket->thread);
    socket->context->moveToThread(&socket->thread);
    socket->thread.start();
    if (!socket->thread.isRunning())
        throw std::runtime_error("the socket thread could not be started");
    {
        std::lock_guard lock(_handle_mutex);
        _ws = socket;
        _thread = socket;
    }

    QNetworkRequest request(address());
    request.setRawHeader(wire::DEVICE_ID_HEADER, _device_id.toUtf8());
    request.setRawHeader(wire::TOKEN_HEADER, _token.toUtf8());
    if (const std::string key = service_key_for(address().toString().toStdString()); !key.empty())
        request.setRawHeader(wire::ACCESS_HEADER, QByteArray::fromStdString(key));
    const QString ca_bundle = _options.ca_bundle;
    Socket *s = socket.get(); // the lambdas below run on the thread `socket` owns
    socket->post([s, weak, request, ca_bundle] {
        s->ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, s->context);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        if (!ca_bundle.isEmpty())
            tls.setCaCertificates(QSslCertificate::fromPath(ca_bundle));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        s->ws->setSslConfiguration(tls);
        QObject::connect(s->ws, &QWebSocket::connected, s->context, [s, weak] {
            s->opened = true;
            if (auto self = weak.lock())
                self->_on_open();
        });
        QObject::connect(s->ws, &QWebSocket::textMessageReceived, s->context,
                         [weak](const QString &text) {
                             if (auto self = weak.lock())
                                 self->_on_message(text);
                         });
        QObject::connect(
            s->ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), s->context,
            [s, weak](QAbstractSocket::SocketError error) {
                const QString message = s->ws->errorString();
                if (message == s->last_error)
                    return; // a refused handshake is reported twice
                s->last_error = message;
                auto self = weak.lock();
                if (!self)
                    return;
                // The peer went away after the close handshake: the connection was closed.
                if (error == QAbstractSocket::RemoteHostClosedError && s->closed.is_set())
                    self->_on_ws_error(FailureKind::already_closed,
                                       QStringLiteral("Connection is already closed: ") + message);
                else
                    self->_on_ws_error(FailureKind::socket, message);
                // A refused or failed handshake ends the connection without a disconnect
                // signal; report the close once Qt has settled.
                if (!s->opened)
                    QTimer::singleShot(0, s->context, [s, weak] {
                        if (s->opened || s->close_reported)
                            return;
                        s->close_reported = true;
                        s->closed.set();
                        if (auto self = weak.lock())
                            self->_on_close(std::nullopt);
                    });
            });
        // Qt emits aboutToClose when a close handshake starts, from either side.
        QObject::connect(s->ws, &QWebSocket::aboutToClose, s->context, [s] { s->closing = true; });
        QObject::connect(s->ws, &QWebSocket::disconnected, s->context, [s, weak] {
            s->closed.set();
            auto self = weak.lock();
            if (!self || s->close_reported)
                return;
            s->close_reported = true;
            if (!s->opened) {
                self->_on_close(std::nullopt);
                return;
            }
            // Without a close handshake (ours or the server's) the connection was dropped:
            // no code was sent, whatever closeCode() says.
            if (!s->closing) {
                self->_on_close(std::nullopt);
                return;
            }
            const int code = s->ws->closeCode();
            // A close frame with an error code is the server ending the session: an error,
            // whose reason comes first so that a short status line still shows it.
            // So is a normal close the client didn't ask for (the service shutting down or
            // restarting): the recording can't go on either way.
            if ((code != QWebSocketProtocol::CloseCodeNormal &&
                 code != QWebSocketProtocol::CloseCodeGoingAway) ||
                !s->we_end) {
                const QString reason = s->ws->closeReason().trimmed();
                self->_on_ws_error(
                    FailureKind::server_close,
                    reason.isEmpty()
                        ? QStringLiteral("Server closed connection (close code %1)").arg(code)
                        : QStringLiteral("%1 (close code %2)").arg(reason).arg(code));
            }
            self->_on_close(code);
        });
        s->ws->open(request);
    });

    if (!_connected.wait_for(std::chrono::duration<double>(_options.connect_timeout)) &&
        !_connected.interrupted()) {
        qCCritical(lcStt).noquote()
            << QStringLiteral("Deepgram WebSocket connection timed out after %1s")
                   .arg(QString::fromStdString(seconds_text(_options.connect_timeout)));
        _report(QStringLiteral("WebSocket connection timed out"));
    }
}

void DeepgramSTTClient::send_audio(const QByteArray &data) {
    _post_while_connected([data](QWebSocket &ws) { ws.sendBinaryMessage(data); });
}

void DeepgramSTTClient::finalize() {
    _post_while_connected([](QWebSocket &ws) {
        ws.sendTextMessage(QStringLiteral(R"({"type": "%1"})").arg(wire::FINALIZE_MESSAGE));
    });
}

// Queued to the socket thread, which writes the frames of one connection in order; nothing
// is sent before the socket has opened or once it has closed.
void DeepgramSTTClient::_post_while_connected(std::function<void(QWebSocket &)> send) {
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(_handle_mutex);
        socket = _ws;
    }
    if (!socket || !_connected.is_set())
        return;
    Socket *s = socket.get();
    socket->post([s, send = std::move(send)] {
        if (s->ws && s->ws->state() == QAbstractSocket::ConnectedState)
            send(*s->ws);
    });
}

FlushResult DeepgramSTTClient::finish_and_disconnect() {
    using Clock = std::chrono::steady_clock;
    FlushResult result;
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(_handle_mutex);
        socket = _ws;
    }
    // A socket that never opened, or that the service has closed already, has nothing more
    // to say: no wait.
    if (socket && _connected.is_set()) {
        {
            std::lock_guard lock(_results_mutex);
            _flushing = true;
        }
        Socket *s = socket.get();
        socket->post([s] {
            s->we_end = true;
            if (s->ws && s->ws->state() == QAbstractSocket::ConnectedState)
                s->ws->sendTextMessage(
                    QStringLiteral(R"({"type": "%1"})").arg(wire::CLOSE_STREAM_MESSAGE));
        });
        // The service closes after its last results; a final is not the last (the local
        // engine sends the previous utterance's, then the one that CloseStream ended). The
        // wait is looked at again in short steps: a result meanwhile shows the service at
        // work, which moves the bound on to the service's own.
        const Clock::time_point start = Clock::now();
        for (;;) {
            bool working = false;
            {
                std::lock_guard lock(_results_mutex);
                working = _heard_partial || _answered_flush;
            }
            const Clock::time_point deadline = _flush_deadline(start, working);
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                result.end = working ? FlushResult::End::unfinished : FlushResult::End::silent;
                break;
            }
            const Clock::duration step =
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
            if (_service_closed.wait_for(step) || _service_closed.interrupted())
                break; // the service's close, or a disconnect: nothing more will come
        }
        // A service that closed in error (its idle limit reached while decoding, a crash)
        // sent no more finals either: what its partial showed is kept as when it is given up.
        bool failed = false;
        {
            std::lock_guard lock(_results_mutex);
            failed = _failed;
        }
        if (result.end != FlushResult::End::closed || failed)
            result.uncovered = _uncovered();
        if (result.end != FlushResult::End::closed) {
            qCWarning(lcStt).noquote()
                << (result.end == FlushResult::End::silent
                        ? QStringLiteral("Deepgram flush: the service said nothing in time")
                        : QStringLiteral("Deepgram flush: the service did not finish within its "
                                         "own bounds"));
        }
    }
    _disconnect();
    return result;
}

std::chrono::steady_clock::time_point
DeepgramSTTClient::_flush_deadline(std::chrono::steady_clock::time_point start,
                                   bool working) const {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point silent = start + seconds(_options.finish_timeout);
    if (!working)
        return silent;
    const int idle = _idle_limit;
    const int length = _session_limit;
    if (idle <= 0 && length <= 0)
        return std::max(silent, start + seconds(_options.working_timeout));
    // The service closes a socket that has heard nothing for its idle limit (the flush
    // request was the last it heard), and every socket at its length limit: its close is
    // then on its way.
    Clock::time_point bound = Clock::time_point::max();
    if (idle > 0)
        bound = start + std::chrono::seconds(idle);
    if (length > 0) {
        std::lock_guard lock(_results_mutex);
        bound = std::min(bound, _opened_at + std::chrono::seconds(length));
    }
    return std::max(silent, bound + seconds(_options.close_timeout));
}

QString DeepgramSTTClient::_uncovered() const {
    std::lock_guard lock(_results_mutex);
    const QStringList words = _last_partial.simplified().split(u' ', Qt::SkipEmptyParts);
    if (_covered_words >= words.size())
        return {};
    return words.mid(_covered_words).join(u' ');
}

void DeepgramSTTClient::disconnect() {
    // Whoever waits in connect or finish_and_disconnect stops waiting: nothing will come.
    _connected.interrupt();
    _service_closed.interrupt();
    _disconnect();
}

void DeepgramSTTClient::_disconnect() {
    try {
        _connected.clear();
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard lock(_handle_mutex);
            socket = _ws;
        }
        if (socket) {
            Socket *s = socket.get();
            if (socket->post([s] {
                    s->we_end = true;
                    if (s->ws && s->ws->state() != QAbstractSocket::UnconnectedState)
                        s->ws->close();
                    else
                        s->closed.set();
                }))
                socket->closed.wait_for(std::chrono::duration<double>(_options.close_timeout));
            socket->thread.quit();
            if (QThread::currentThread() == &socket->thread) {
                // The last owner let go inside one of this socket's own slots without closing
                // the client first: a thread can't join itself, and its QThread must outlive
                // it, so that one Socket is kept to the end of the process. The worker always
                // closes its clients on its own threads, so this is a misuse guard.
                static std::mutex kept_mutex;
                static auto *kept = new std::vector<std::shared_ptr<Socket>>;
                {
                    std::lock_guard kept_lock(kept_mutex);
                    kept->push_back(socket);
                }
                std::lock_guard lock(_handle_mutex);
                _ws.reset();
                _thread.reset();
                return;
            }
            // The socket thread runs only short slots, so it ends soon after quit(); it is
            // joined whatever it takes, never left running into the owner's destruction.
            if (!socket->thread.wait(static_cast<unsigned long>(_options.join_timeout * 1000))) {
                qCWarning(lcStt).noquote()
                    << QStringLiteral("Deepgram socket thread did not end in time; waiting for it");
                socket->thread.wait();
            }
            socket->thread.ended.is_set();
        }
        std::lock_guard lock(_handle_mutex);
        _ws.reset();
    } catch (...) {
    }
}

void DeepgramSTTClient::_report(const QString &message) {
    if (_on_error)
        _on_error(message);
}

void DeepgramSTTClient::_on_open() {
    qCInfo(lcStt).noquote() << QStringLiteral("Deepgram WebSocket connected");
    {
        std::lock_guard lock(_results_mutex);
        _opened_at = std::chrono::steady_clock::now();
    }
    _connected.set();
}

void DeepgramSTTClient::_on_message(const QString &text) {
    const SttMessage message = parse_stt_message(text);
    switch (message.kind) {
    case SttMessage::Kind::ignored:
        return;
    case SttMessage::Kind::session_limit:
        if (message.max_seconds > 0)
            _session_limit = message.max_seconds;
        if (message.idle_seconds > 0)
            _idle_limit = message.idle_seconds;
        return;
    case SttMessage::Kind::decoding: {
        // The service decodes the rest after the flush request: it is at work, not silent.
        std::lock_guard lock(_results_mutex);
        _answered_flush = true;
        return;
    }
    case SttMessage::Kind::unreadable:
        qCWarning(lcStt).noquote()
            << QStringLiteral("Transcript parse error: %1").arg(message.text);
        return;
    case SttMessage::Kind::malformed:
        // Unexpected shapes take the socket's error path.
        _on_ws_error(FailureKind::bad_response, message.text);
        return;
    case SttMessage::Kind::partial:
    case SttMessage::Kind::final:
        break;
    }
    const bool is_final = message.kind == SttMessage::Kind::final;
    {
        std::lock_guard lock(_results_mutex);
        _answered_flush = _answered_flush || _flushing;
        if (is_final) {
            _covered_words += message.text.simplified().split(u' ', Qt::SkipEmptyParts).size();
        } else {
            _heard_partial = true;
            _last_partial = message.text;
            _covered_words = 0;
        }
    }
    try {
        if (is_final) {
            if (_on_final)
                _on_final(message.text);
        } else if (_on_partial) {
            _on_partial(message.text);
        }
    } catch (const std::exception &e) {
        // A failure inside a callback takes the socket's error path.
        _on_ws_error(FailureKind::bad_response, QString::fromUtf8(e.what()));
    }
}

void DeepgramSTTClient::_on_ws_error(FailureKind kind, const QString &message) {
    if (kind != FailureKind::already_closed) {
        std::lock_guard lock(_results_mutex);
        _failed = true;
    }
    switch (kind) {
    case FailureKind::already_closed:
        qCDebug(lcStt).noquote()
            << QStringLiteral("Deepgram WebSocket close frame: %1").arg(message);
        return;
    case FailureKind::server_close:
        qCWarning(lcStt).noquote()
            << QStringLiteral("Deepgram WebSocket closed by server: %1").arg(message);
        _report(message);
        return;
    default:
        qCCritical(lcStt).noquote() << QStringLiteral("Deepgram WebSocket error: %1").arg(message);
        _report(message);
    }
}

void DeepgramSTTClient::_on_close(std::optional<int> close_status_code) {
    qCInfo(lcStt).noquote() << QStringLiteral("Deepgram WebSocket closed (%1)")
                                   .arg(close_status_code ? QString::number(*close_status_code)
                                                          : QStringLiteral("None"));
    _connected.clear();
    _service_closed.set(); // the flush ends here: a closed socket brings nothing more
}

} // namespace zelvora
