#pragma once
// A D-Bus session bus of the test's own: the real dbus-daemon on a socket of its own for the
// test's life, so that a stand-in can play the desktop's side of a portal.

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QStringList>

#include <stdexcept>

namespace zelvora::test {

class TestBus {
public:
    TestBus() {
        _daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!_daemon.waitForStarted(5000))
            throw std::runtime_error("dbus-daemon did not start");
        while (!_address.contains('\n') && _daemon.waitForReadyRead(5000))
            _address += _daemon.readAllStandardOutput();
        _address = _address.trimmed();
        if (_address.isEmpty())
            throw std::runtime_error("dbus-daemon printed no address");
    }
    ~TestBus() {
        _daemon.terminate();
        _daemon.waitForFinished(3000);
    }
    QDBusConnection connect(const QString &name) {
        _names << name;
        return QDBusConnection::connectToBus(QString::fromUtf8(_address), name);
    }
    void disconnect_all() {
        for (const QString &n : _names)
            QDBusConnection::disconnectFromBus(n);
    }

private:
    QProcess _daemon;
    QByteArray _address;
    QStringList _names;
};

} // namespace zelvora::test
