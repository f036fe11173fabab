#include "core/resources.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QDir>

namespace zelvora {

namespace {
// The installed program sits outside the build tree; its resources lie in the data
// directory beside its bin/ directory.
QString resource_root() {
    const QString dev = QStringLiteral(ZELVORA_DEV_RESOURCES_DIR);
    if (!QCoreApplication::instance())
        return dev;
    static const QString root = [&] {
        const QString app_dir = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
        const QString build_dir = QDir(QStringLiteral(ZELVORA_BUILD_DIR)).canonicalPath();
        if (!build_dir.isEmpty() && (app_dir == build_dir || app_dir.startsWith(build_dir + u'/')))
            return dev;
        return QDir::cleanPath(app_dir + QStringLiteral("/../") +
                               QStringLiteral(ZELVORA_INSTALL_RESOURCES_DIR));
    }();
    return root;
}
} // namespace

QString resource_path(const QString &name) {
    return QDir(resource_root()).absoluteFilePath(name);
}

} // namespace zelvora
