// Start-up: logging first, then the application, the settings store and the window.

#include "core/logging.h"
#include "core/store.h"
#include "core/utils.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMainWindow>

using namespace zelvora;

int main(int argc, char **argv) {
    setup_logging();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zelvora"));

    const QString icon = resource_path(QStringLiteral("icon.png"));
    if (QFileInfo::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));

    DeviceStore store;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("zelvora"));
    window.resize(340, 600);
    window.show();
    window.raise();
    window.activateWindow();

    return QApplication::exec();
}
