/*
 * Runs one tool per call and blocks the caller until it has finished or a wait fails.
 */
#include "platform/process_runner.h"

#include <QProcess>

namespace zelvora {

QString QProcessRunner::run(const QString &program, const QStringList &args, int timeout_ms) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeout_ms)) {
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(program, process.errorString()).toStdString());
    }
    // This wait gets the full timeout_ms again, so a slow start and a slow run can together take
    // almost twice that before the error.
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(1000);
        throw std::runtime_error(QStringLiteral("%1 timed out after %2 seconds")
                                     .arg(program)
                                     .arg(QString::number(timeout_ms / 1000.0))
                                     .toStdString());
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace zelvora
