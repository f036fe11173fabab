#include "core/session_logger.h"

#include "core/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace zelvora {

namespace {

// Questions and answers are for the user alone.
constexpr QFileDevice::Permissions kPrivateDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOthersRead = QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Makes `path` with each missing folder above it owner-only; folders that exist keep their
// mode. On failure names the folder that could not be made and why.
bool make_private_path(const QString &path, QString *failed, int *error) {
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (parent != info.absoluteFilePath() && !make_private_path(parent, failed, error))
        return false;
    errno = 0;
    if (QDir().mkdir(path, kPrivateDir))
        return true;
    const int mkdir_error = errno ? errno : EIO;
    if (QFileInfo(path).isDir()) // made meanwhile by another run
        return true;
    *failed = path;
    *error = mkdir_error;
    return false;
}

} // namespace

SessionLogger::SessionLogger()
    : _dir(zelvora_dir() + QStringLiteral("/sessions"))
    , _path(_dir + u'/' +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm")) +
            QStringLiteral(".txt")) {
    const bool existed = QFileInfo(_dir).isDir();
    QString failed;
    int error = 0;
    if (!make_private_path(_dir, &failed, &error)) {
        // Said here with the real cause; the later writes could only say the folder is missing.
        qCWarning(lcApp).noquote() << QStringLiteral("Could not create session folder %1: %2")
                                          .arg(failed, qt_error_string(error));
    } else if (existed && (QFileInfo(_dir).permissions() & kOthersRead)) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Session folder %1 is readable by other users").arg(_dir);
    }
}

void SessionLogger::log(const QString &transcript, const QString &answer) {
    ++_count;
    const QString rule(60, u'=');
    const QString block =
        u'\n' + rule + u'\n' + u'#' + QString::number(_count) + QStringLiteral("  ") +
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + u'\n' + rule + u'\n' +
        QStringLiteral("FRAGE:\n") + transcript + QStringLiteral("\n\nANTWORT:\n") + answer + u'\n';

    QFile file(_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, kPrivateFile)) {
        // Nothing reached the file, so the number is free for the next block.
        --_count;
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not write session log: %1").arg(file.errorString());
        return;
    }
    const QByteArray bytes = block.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Part of the block may be on disk under this number; it stays used.
        qCWarning(lcApp).noquote()
            << QStringLiteral("Could not write session log: %1").arg(file.errorString());
    }
}

} // namespace zelvora
