// Windows's sources for the machine identifier, the microphone permission and the service as
// a child process (the hotkey is in win_hotkey.cpp). Built only on Windows.

#include "platform/child_process.h"
#include "platform/desktop_screenshot.h"
#include "platform/font_warm_up.h"
#include "platform/machine_id.h"
#include "platform/microphone_permission.h"
#include "platform/process_runner.h"

namespace zelvora {

QString read_machine_identifier() {
    QProcessRunner runner;
    return machine_id_from_reg(runner);
}

// The program gets no verdict from Windows: a refused microphone shows as a failed open.
std::unique_ptr<AVFoundationLayer> make_microphone_authorization() {
    return nullptr;
}

bool system_keeps_microphone_permission() {
    return false;
}

// Windows has no flock to ask.
bool lock_held_elsewhere(const QString &) {
    return false;
}

void end_with_program(QProcess &) {}

// Fonts come from the system's own font service here, not from a configuration read at start.
std::jthread start_font_warm_up() {
    return {};
}

// The program grabs the screen itself here (through Qt); the desktop takes none for it.
bool screenshots_through_desktop() {
    return false;
}

void desktop_screenshot(QObject *, std::function<void(QString, QString)> done, int) {
    done({}, QStringLiteral("this system takes no screenshots for the program"));
}

} // namespace zelvora
