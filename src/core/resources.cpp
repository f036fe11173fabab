/*
 * Finds the program's companion files in one of two layouts, chosen by where the executable lies:
 * the build tree's fixed paths, or paths relative to the installed folder. Without a
 * QCoreApplication the build tree's paths are returned.
 */
#include "core/resources.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QDir>

namespace zelvora {

namespace {
// canonicalPath is empty for a folder that doesn't exist; without that check the prefix would be
// "/" and match any absolute Unix path. The added slash keeps "/src/build-old" from passing as
// inside "/src/build".
bool runs_from_build_tree() {
    const QString app_dir = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
    const QString build_dir = QDir(QStringLiteral(ZELVORA_BUILD_DIR)).canonicalPath();
    return !build_dir.isEmpty() && (app_dir == build_dir || app_dir.startsWith(build_dir + u'/'));
}

// The installed program sits outside the build tree; what it needs lies beside its bin/.
QString installed_path(const char *relative) {
    const QString app_dir = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
    return QDir::cleanPath(app_dir + QStringLiteral("/../") + QString::fromUtf8(relative));
}

QString resource_root() {
    QString dev = QStringLiteral(ZELVORA_DEV_RESOURCES_DIR);
    if (!QCoreApplication::instance())
        return dev;
    // Worked out once, and only after the application object exists, so an earlier call doesn't
    // fix the development path for good.
    static const QString root =
        runs_from_build_tree() ? dev : installed_path(ZELVORA_INSTALL_RESOURCES_DIR);
    return root;
}
} // namespace

QString resource_path(const QString &name) {
    return QDir(resource_root()).absoluteFilePath(name);
}

QString device_reader_path() {
    if (!QCoreApplication::instance() || runs_from_build_tree())
        return QStringLiteral(ZELVORA_DEV_DEVICE_READER);
    return installed_path(ZELVORA_INSTALL_DEVICE_READER);
}

QString service_program_path() {
    if (!QCoreApplication::instance() || runs_from_build_tree())
        return QStringLiteral(ZELVORA_DEV_SERVICE);
    return installed_path(ZELVORA_INSTALL_SERVICE);
}

} // namespace zelvora
