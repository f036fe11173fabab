#pragma once
// A QWebSocket driven synchronously for tests: connect, send, and wait for messages or the
// close, all verified against a CA file.

#include <QByteArray>
#include <QNetworkRequest>
#include <QStringList>
#include <QWebSocket>

namespace zelvora::test {

class WsClient {
public:
    explicit WsClient(const QString &ca_file);
    // Opens url with the identity headers; true once open, false when refused or failed.
    bool open(const QString &url, const QString &device_id, const QString &token,
              int timeout_ms = 10000);
    void send_binary(const QByteArray &data) { _ws.sendBinaryMessage(data); }
    void send_text(const QString &text) { _ws.sendTextMessage(text); }
    // Waits until `count` messages have arrived in all, or the socket closed.
    bool wait_messages(int count, int timeout_ms = 10000);
    // Waits for the socket to close; true when it did.
    bool wait_closed(int timeout_ms = 10000);

    QStringList messages;
    int session_limit = 0;    // what the service's SessionLimit message said (-1: no number)
    int decoding_notices = 0; // the service's "Decoding" messages
    bool closed = false;
    int close_code = 0;
    QString close_reason;
    QString error;
    QWebSocket &socket() { return _ws; }

private:
    QWebSocket _ws;
};

} // namespace zelvora::test
