#include "core/logging.h"
#include "core/utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace zelvora {

SessionLogger::SessionLogger()
    : _dir(zelvora_dir() + QStringLiteral("/sessions"))
    , _path(_dir + u'/' +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm")) +
            QStringLiteral(".txt")) {
    QDir().mkpath(_dir);
}

void SessionLogger::log(const QString &transcript, const QString &answer) {
    ++_count;
    const QString rule(60, u'=');
    const QString block = u'\n' + rule + u'\n' + u'#' + QString::number(_count) +
                          QStringLiteral("  ") +
                          QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + u'\n' +
                          rule + u'\n' + QStringLiteral("FRAGE:\n") + transcript +
                          QStringLiteral("\n\nANTWORT:\n") + answer + u'\n';

    QFile file(_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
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
