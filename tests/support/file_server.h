#pragma once
// A folder served over HTTP on loopback by nginx, which answers byte ranges as a real mirror
// does, and logs each request's Range header. Paths under /files/ are served at full speed,
// under /slow/ at 256 kB/s (long enough to cancel mid-way); /refused/ answers 403 and
// /failing/ 503.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zelvora::test {

class FileServer {
public:
    FileServer();
    ~FileServer();
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    QString root() const { return _dir.path() + QStringLiteral("/www"); }
    // "http://127.0.0.1:PORT/" + path
    QString url(const QString &path) const;
    // One line per request, as "PATH RANGE STATUS" ("-" for no Range).
    QStringList requests() const;

private:
    QTemporaryDir _dir;
    QProcess _nginx;
    int _port = 0;
};

} // namespace zelvora::test
