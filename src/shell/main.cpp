// Start-up: logging first, then the application, the settings store and the window. What the
// window's first paint doesn't need (the icon, the microphone list) the window loads after it.

#include "clients/backend.h"
#include "core/logging.h"
#include "core/store.h"
#include "platform/font_warm_up.h"
#include "shell/app.h"
#include "shell/qt_texts.h"

#include <QApplication>

using namespace zelvora;

int main(int argc, char **argv) {
    setup_logging();
    std::jthread fonts = start_font_warm_up();
    QApplication app(argc, argv);
    if (fonts.joinable())
        fonts.join(); // before the first widget asks for a font
    QApplication::setApplicationName(QStringLiteral("zelvora"));
    // Which of Qt's window systems the program runs on (what a report of a window fault needs).
    qCDebug(lcMain).noquote()
        << QStringLiteral("Window system: %1").arg(QGuiApplication::platformName());
    // The application id: zelvora.desktop's name, Wayland's app_id, and what a compositor's
    // rule names to keep the window out of screen shares where no program can do it itself.
    QGuiApplication::setDesktopFileName(QStringLiteral("zelvora"));
    install_qt_german_texts();

    auto store = std::make_shared<DeviceStore>();
    auto backend = std::make_shared<BackendClient>(); // shared by the window and the pipeline

    ZelvoraApp window(store, backend);
    window.show();
    window.raise();
    window.activateWindow();

    return QApplication::exec();
}
