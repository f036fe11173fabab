// Start-up: logging first, then the application, the settings store and the window.

#include "clients/backend.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/store.h"
#include "shell/app.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

using namespace zelvora;

int main(int argc, char **argv) {
    setup_logging();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zelvora"));
    // The application id: zelvora.desktop's name, Wayland's app_id, and what a compositor's
    // rule names to keep the window out of screen shares where no program can do it itself.
    QGuiApplication::setDesktopFileName(QStringLiteral("zelvora"));

    const QString icon = resource_path(QStringLiteral("icon.png"));
    if (QFileInfo::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));

    auto store = std::make_shared<DeviceStore>();
    auto backend = std::make_shared<BackendClient>(); // shared by the window and the pipeline

    ZelvoraApp window(store, backend);
    window.show();
    window.raise();
    window.activateWindow();

    return QApplication::exec();
}
