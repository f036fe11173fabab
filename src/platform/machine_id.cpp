#include "platform/machine_id.h"

#include "platform/process_runner.h"

#include <QFile>
#include <QStringList>

#include <stdexcept>

namespace zelvora {

namespace {
constexpr int kToolTimeoutMs = 5000;
} // namespace

QString parse_ioreg_platform_uuid(const QString &output) {
    for (const QString &line : output.split(u'\n')) {
        if (!line.contains(QLatin1String("IOPlatformUUID")))
            continue;
        const QStringList pieces = line.split(u'"');
        if (pieces.size() < 2)
            throw std::runtime_error("IOPlatformUUID line holds no quoted value");
        return pieces.at(pieces.size() - 2);
    }
    return {};
}

QString parse_reg_machine_guid(const QString &output) {
    for (const QString &line : output.split(u'\n')) {
        if (!line.contains(QLatin1String("MachineGuid")))
            continue;
        const QStringList tokens = line.simplified().split(u' ', Qt::SkipEmptyParts);
        return tokens.isEmpty() ? QString() : tokens.last();
    }
    return {};
}

QString machine_id_from_file(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString machine_id_from_ioreg(ProcessRunner &runner) {
    return parse_ioreg_platform_uuid(runner.run(
        QStringLiteral("ioreg"),
        {QStringLiteral("-rd1"), QStringLiteral("-c"), QStringLiteral("IOPlatformExpertDevice")},
        kToolTimeoutMs));
}

QString machine_id_from_reg(ProcessRunner &runner) {
    return parse_reg_machine_guid(runner.run(
        QStringLiteral("reg"),
        {QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
         QStringLiteral("/v"), QStringLiteral("MachineGuid")},
        kToolTimeoutMs));
}

} // namespace zelvora
