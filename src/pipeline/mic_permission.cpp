#include "pipeline/mic_permission.h"

namespace zelvora {

QString ensure_microphone_permission() {
#ifdef Q_OS_MACOS
    // The AVFoundation probe lives in the macOS platform layer, built only there.
    extern QString macos_microphone_permission();
    return macos_microphone_permission();
#else
    return QStringLiteral("unavailable");
#endif
}

QString get_permission_error_message() {
    return QString::fromUtf8("Mikrofonzugriff verweigert.\n"
                             "\n"
                             "Bitte erlaube den Zugriff unter:\n"
                             "Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon");
}

} // namespace zelvora
