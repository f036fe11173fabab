#pragma once
// A private X server for tests that need the window system itself (the hotkey, the program's
// window as other X clients see it).

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <stdexcept>

namespace zelvora::test {

// A private X server for the test; DISPLAY points at it while the fixture lives. It must not
// reset when its last client leaves (the listeners connect one after another), and servers
// started at the same moment by parallel tests can collide on a display number, so the start
// is checked with a real client and retried.
class Xvfb {
public:
    // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
    explicit Xvfb(const QString &screen = QStringLiteral("640x480x24"))
        : _screen(screen)
        , _old(qgetenv("DISPLAY")) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (try_start())
                return;
            stop_server();
            QThread::msleep(200 * (attempt + 1));
        }
        throw std::runtime_error("Xvfb did not come up");
    }
    ~Xvfb() {
        qputenv("DISPLAY", _old);
        stop_server();
    }
    // xdotool with the combination, e.g. key / keydown / keyup.
    void xdotool(const QStringList &args) { QProcess::execute("xdotool", args); }
    // ":N", for the environment of a program started by the test.
    QString display() const { return QString::fromLocal8Bit(qgetenv("DISPLAY")); }

private:
    bool try_start() {
        _server.start("Xvfb",
                      {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", _screen});
        if (!_server.waitForStarted(5000))
            return false;
        QByteArray number;
        QElapsedTimer t;
        t.start();
        while (!number.contains('\n') && t.elapsed() < 10000 &&
               _server.state() == QProcess::Running) {
            _server.waitForReadyRead(100);
            number += _server.readAllStandardOutput();
        }
        bool ok = false;
        number.trimmed().toInt(&ok);
        if (!ok)
            return false;
        qputenv("DISPLAY", ":" + number.trimmed());
        return QProcess::execute("xdotool", {"getmouselocation"}) == 0;
    }
    void stop_server() {
        if (_server.state() != QProcess::NotRunning) {
            _server.terminate();
            _server.waitForFinished(3000);
        }
    }

    QString _screen;
    QProcess _server;
    QByteArray _old;
};

} // namespace zelvora::test
