#include "support/ws_client.h"
#include "wire.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace zelvora::test {

namespace {
// Runs the event loop until done() or the time is up.
template <typename Done> bool spin(int timeout_ms, Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}
} // namespace

WsClient::WsClient(const QString &ca_file) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(ca_file));
    _ws.setSslConfiguration(tls);
    QObject::connect(&_ws, &QWebSocket::textMessageReceived, [this](const QString &m) {
        // The service's own first message, its session limit, is kept apart from the results.
        if (messages.isEmpty() && session_limit == 0 &&
            m.contains(QStringLiteral("\"%1\"").arg(wire::SESSION_LIMIT_MESSAGE))) {
            const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
            session_limit = o.value("max_seconds").toInt(-1);
            return;
        }
        // So is its notice that it decodes, at CloseStream.
        if (m == QStringLiteral(R"({"type":"%1"})").arg(wire::DECODING_MESSAGE)) {
            ++decoding_notices;
            return;
        }
        messages << m;
    });
    QObject::connect(&_ws, &QWebSocket::disconnected, [this] {
        closed = true;
        close_code = _ws.closeCode();
        close_reason = _ws.closeReason();
    });
    QObject::connect(&_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [this](QAbstractSocket::SocketError) { error = _ws.errorString(); });
}

bool WsClient::open(const QString &url, const QString &device_id, const QString &token,
                    int timeout_ms) {
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader(wire::DEVICE_ID_HEADER, device_id.toUtf8());
    request.setRawHeader(wire::TOKEN_HEADER, token.toUtf8());
    _ws.open(request);
    spin(timeout_ms, [&] {
        return _ws.state() == QAbstractSocket::ConnectedState || closed || !error.isEmpty();
    });
    return _ws.state() == QAbstractSocket::ConnectedState;
}

bool WsClient::wait_messages(int count, int timeout_ms) {
    return spin(timeout_ms, [&] { return messages.size() >= count || closed; }) &&
           messages.size() >= count;
}

bool WsClient::wait_closed(int timeout_ms) {
    return spin(timeout_ms, [&] { return closed; });
}

} // namespace zelvora::test
