#include "pipeline/mic_permission.h"

#include "clients/event.h"
#include "core/logging.h"
#include "platform/microphone_permission.h"

#include <memory>

namespace zelvora {

namespace {

QString text(const std::exception &e) {
    return QString::fromUtf8(e.what());
}

// One request's state: the completion handler may run after the wait is over, so it
// shares ownership with the waiting call.
struct Request {
    std::atomic<bool> granted{false};
    Event answered;
};

} // namespace

QString ensure_microphone_permission() {
    try {
        std::unique_ptr<AVFoundationLayer> layer = make_microphone_authorization();
        if (!layer)
            return QStringLiteral("unavailable"); // the system gives no verdict
        return probe_microphone_permission(*layer);
    } catch (const std::exception &e) {
        qCDebug(lcMicPermission).noquote()
            << QStringLiteral("Permission check skipped, system frameworks unusable: %1")
                   .arg(text(e));
        return QStringLiteral("unavailable");
    }
}

QString probe_microphone_permission(AVFoundationLayer &layer, std::chrono::milliseconds wait) {
    QString unavailable = QStringLiteral("unavailable");
    bool use_class = false;
    try {
        if (!layer.load_framework()) {
            qCDebug(lcMicPermission).noquote()
                << QStringLiteral("AVFoundation framework not found");
            return unavailable;
        }
        use_class = layer.has_capture_device_class();
        if (!use_class)
            qCDebug(lcMicPermission).noquote()
                << QStringLiteral("AVCaptureDevice class not found, using C functions");
    } catch (const std::exception &e) {
        qCDebug(lcMicPermission).noquote()
            << QStringLiteral("AVFoundation not available: %1, skipping permission check")
                   .arg(text(e));
        return unavailable;
    }

    int status = 0;
    try {
        status = use_class ? layer.class_status() : layer.function_status();
    } catch (const std::exception &e) {
        qCDebug(lcMicPermission).noquote()
            << (use_class ? QStringLiteral("Failed to check authorization status: %1")
                          : QStringLiteral("Failed to check authorization status (C API): %1"))
                   .arg(text(e));
        return unavailable;
    }
    if (status == 3) {
        qCInfo(lcMicPermission).noquote() << QStringLiteral("Microphone permission: authorized");
        return QStringLiteral("authorized");
    }
    if (status == 1 || status == 2) {
        qCWarning(lcMicPermission).noquote()
            << QStringLiteral("Microphone permission: denied/restricted (status=%1)").arg(status);
        return QStringLiteral("denied");
    }

    qCInfo(lcMicPermission).noquote()
        << QStringLiteral("Microphone permission: not determined, requesting...");
    auto request = std::make_shared<Request>();
    auto handler = [request](bool granted) {
        request->granted = granted;
        request->answered.set();
    };
    try {
        if (use_class)
            layer.class_request(handler);
        else
            layer.function_request(handler);
    } catch (const std::exception &e) {
        qCDebug(lcMicPermission).noquote()
            << (use_class ? QStringLiteral("Failed to request permission via AVCaptureDevice: %1")
                          : QStringLiteral("Failed to request permission via C API: %1"))
                   .arg(text(e));
        return unavailable;
    }
    request->answered.wait_for(wait);
    if (request->granted) {
        qCInfo(lcMicPermission).noquote()
            << QStringLiteral("Microphone permission granted by user");
        return QStringLiteral("authorized");
    }
    qCWarning(lcMicPermission).noquote() << QStringLiteral("Microphone permission denied by user");
    return QStringLiteral("denied");
}

QString get_permission_error_message() {
    return QString::fromUtf8("Mikrofonzugriff verweigert.\n"
                             "\n"
                             "Bitte erlaube den Zugriff unter:\n"
                             "Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon");
}

} // namespace zelvora
