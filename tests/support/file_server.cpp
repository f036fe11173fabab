/*
 * Serves files over plain HTTP on loopback from an nginx of the test's own, with everything it
 * reads and writes in one temporary directory. The constructor writes the configuration, starts
 * nginx and returns once the port accepts a connection, so a test can make requests at once. What
 * was asked for is read back from nginx's access log.
 */
#include "support/file_server.h"

#include "support/cluster.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

namespace zelvora::test {

FileServer::FileServer() {
    QDir().mkpath(root());
    // nginx's worker may run as another user (nobody, when the tests run as root).
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                          QFileDevice::ExeGroup;
    // QTemporaryDir makes its directory for the owner alone, and a worker under another user needs
    // the execute bit on both levels to reach a file.
    QFile::setPermissions(_dir.path(), readable);
    QFile::setPermissions(root(), readable);
    _port = free_port();
    // `daemon off` keeps nginx the direct child, so that terminate() reaches it. The temp paths
    // replace built-in ones that an ordinary user may be unable to write. A log line reads
    // "/files/a.bin bytes=100- 206", with "-" in the middle when no range was asked for. At 256k a
    // second, a 1 MiB file under /slow/ takes about 4 s.
    const QString conf =
        QStringLiteral(
            "pid @DIR@/nginx.pid;\n"
            "error_log @DIR@/nginx-error.log warn;\n"
            "daemon off;\n"
            "worker_processes 1;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    log_format ranges '$uri $http_range $status';\n"
            "    access_log @DIR@/access.log ranges;\n"
            "    client_body_temp_path @DIR@/client_body;\n"
            "    proxy_temp_path @DIR@/proxy;\n"
            "    fastcgi_temp_path @DIR@/fastcgi;\n"
            "    uwsgi_temp_path @DIR@/uwsgi;\n"
            "    scgi_temp_path @DIR@/scgi;\n"
            "    server {\n"
            "        listen 127.0.0.1:@PORT@;\n"
            "        location /files/ { alias @DIR@/www/; }\n"
            "        location /slow/ { alias @DIR@/www/; limit_rate 256k; sendfile off;\n"
            "                          output_buffers 1 16k; }\n"
            "        location /refused/ { return 403; }\n"
            "        location /failing/ { return 503; }\n"
            "    }\n"
            "}\n")
            .replace("@DIR@", _dir.path())
            .replace("@PORT@", QString::number(_port));
    const QString path = _dir.filePath("nginx.conf");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(conf.toUtf8()) < 0)
        throw std::runtime_error("cannot write the nginx configuration");
    out.close();
    _nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // `-e` names the error log for messages that come before the configuration is read.
    _nginx.start("nginx", {"-c", path, "-p", _dir.path(), "-e", _dir.filePath("nginx-error.log")});
    if (!_nginx.waitForStarted(5000))
        throw std::runtime_error("nginx did not start (is nginx-light installed?)");
    // A refused connection fails at once, so the 50 ms pauses give nginx about 5 s; an nginx that
    // has exited ends the wait early.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(_port));
        if (s.waitForConnected(200))
            return;
        if (_nginx.state() != QProcess::Running)
            break;
        QThread::msleep(50);
    }
    throw std::runtime_error("nginx did not listen");
}

FileServer::~FileServer() {
    if (_nginx.state() == QProcess::Running) {
        _nginx.terminate();
        if (!_nginx.waitForFinished(5000)) {
            _nginx.kill();
            _nginx.waitForFinished(2000);
        }
    }
}

QString FileServer::url(const QString &path) const {
    // The path goes in last, so a "%20" in it is not taken for a placeholder. It has no leading
    // slash: "files/a.bin".
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(_port).arg(path);
}

// One entry for each logged request, oldest first. nginx logs a request when it ends, so a
// download still running is not in the list.
QStringList FileServer::requests() const {
    QFile log(_dir.filePath("access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace zelvora::test
