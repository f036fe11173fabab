#include "shell/single_instance.h"

#include "core/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace zelvora {

namespace {

// The runtime folder, and in it a name of this home's: one user's programs meet there, and a
// program run with another HOME (a test's, a second profile) is another instance.
QString instance_base(const QString &given) {
    QString dir = given;
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    const QByteArray home =
        QCryptographicHash::hash(QDir::homePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return dir + QStringLiteral("/zelvora-") + QString::fromLatin1(home.left(12));
}

constexpr char kShow[] = "show\n";

// Asks the instance listening at `path` to show its window; false when none answers.
bool ask_to_show(const QString &path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(1000))
        return false;
    // The answer says the window was shown; a program that hangs gets no second window.
    socket.waitForReadyRead(2000);
    return true;
}

} // namespace

SingleInstance::SingleInstance(QString dir, QObject *parent)
    : QObject(parent)
    , _socket(instance_base(dir) + QStringLiteral(".socket"))
    , _lock(instance_base(dir) + QStringLiteral(".lock")) {
    _lock.setStaleLockTime(0); // a lock is stale only when its process is gone
}

SingleInstance::~SingleInstance() {
    if (_server)
        _server->close();
}

bool SingleInstance::hand_over(std::function<void()> show) {
    if (!_lock.tryLock(0)) {
        // Another start holds the lock: it listens, or is about to.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 3000) {
            if (ask_to_show(_socket)) {
                qCInfo(lcMain).noquote() << QStringLiteral("zelvora runs already: its window "
                                                           "comes forward");
                return true;
            }
            QThread::msleep(50);
        }
        // It neither answers nor lets go: this start goes on alone rather than not at all.
        qCWarning(lcMain).noquote()
            << QStringLiteral("Another zelvora holds %1 but does not answer").arg(_socket);
    }
    _show = std::move(show);
    QLocalServer::removeServer(_socket); // left behind by a run that ended without closing
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socket)) {
        qCWarning(lcMain).noquote()
            << QStringLiteral("Could not listen on %1: %2").arg(_socket, _server->errorString());
        return false;
    }
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = _server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->readAll().contains("show"))
                    return;
                if (_show)
                    _show();
                peer->write("shown\n");
            });
        }
    });
    return false;
}

} // namespace zelvora
