// Start-up: logging first, then the application, the settings store and the window. What the
// window's first paint doesn't need (the icon, the microphone list, this user's own service)
// the window loads after it.

#include "clients/backend.h"
#include "clients/backend_endpoint.h"
#include "clients/service_access.h"
#include "clients/service_home.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/store.h"
#include "platform/end_request.h"
#include "platform/font_warm_up.h"
#include "shell/app.h"
#include "shell/local_service.h"
#include "shell/qt_texts.h"
#include "shell/service_settings.h"
#include "shell/single_instance.h"

#include <QApplication>
#include <QUrl>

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

    // A second start brings the running window forward instead of opening another overlay.
    ZelvoraApp *shown = nullptr;
    SingleInstance instance;
    if (instance.hand_over([&shown] {
            if (!shown)
                return;
            qCInfo(lcMain).noquote() << QStringLiteral("Another start: the window comes forward");
            if (shown->isMinimized())
                shown->showNormal();
            shown->show();
            shown->raise();
            shown->activateWindow();
        }))
        return 0;
    install_qt_german_texts();

    auto store = std::make_shared<DeviceStore>();

    // Where the requests go: this user's own service unless the settings name a hosted one.
    ServiceHome home(zelvora_dir());
    const QString home_failure = home.prepare(QUrl(BASE_URL).port(8443));
    const BackendEndpoint endpoint = backend_endpoint(store->backend_url(), home);
    if (!endpoint.error.isEmpty())
        qCWarning(lcMain).noquote() << QStringLiteral("Backend address %1 not used: %2")
                                           .arg(store->backend_url(), endpoint.error);
    if (endpoint.local)
        set_service_access(ServiceAccess{endpoint.base_url, endpoint.ws_url, home.access_key()});
    // shared by the window and the pipeline
    auto backend = std::make_shared<BackendClient>(endpoint.base_url, 15, endpoint.ca_bundle);
    WorkerOptions options;
    options.base_url = endpoint.base_url;
    options.ca_bundle = endpoint.ca_bundle;
    options.stt.ws_url = endpoint.ws_url;
    options.stt.ca_bundle = endpoint.ca_bundle;

    ZelvoraApp window(store, backend, nullptr, std::move(options));
    shown = &window;
    // Declared after the window: it stops the service before the window goes.
    std::unique_ptr<LocalService> service;
    if (endpoint.local) {
        service = std::make_unique<LocalService>(
            *store, home, LocalService::Options{.program = service_program_path()});
        QObject::connect(
            service.get(), &LocalService::state_changed, &window,
            [&window](LocalService::State, const QString &status, const QString &message) {
                window.show_service_state(status, message);
            });
        if (!home_failure.isEmpty())
            QObject::connect(&window, &ZelvoraApp::first_painted, &window, [&window, home_failure] {
                window.show_service_state(QStringLiteral("Dienst: Fehler"),
                                          QStringLiteral("Lokaler Dienst: %1").arg(home_failure));
            });
        else
            QObject::connect(&window, &ZelvoraApp::first_painted, service.get(),
                             &LocalService::start);
        // A key changed in Einstellungen: the service chooses its engines again.
        QObject::connect(&ServiceSettingsSection::changes(), &ServiceSettingsChanges::changed,
                         service.get(), &LocalService::restart);
        // A model fetched in the window: the same, so German works without a restart by hand.
        QObject::connect(&window, &ZelvoraApp::models_changed, service.get(),
                         &LocalService::restart);
    }
    // A user's first start: the guide opens beside the window once it is on the screen.
    if (store->is_new())
        QObject::connect(&window, &ZelvoraApp::first_painted, &window,
                         &ZelvoraApp::show_first_guide);
    window.show();
    window.raise();
    window.activateWindow();
    // Ended from outside (SIGTERM, the session's end): closed as by its own button, so that
    // the geometry is saved and the pipeline shut down before the loop ends.
    on_end_request(&window, [&window] { window.close(); });

    const int code = QApplication::exec();
    service.reset();
    shown = nullptr;
    return code;
}
