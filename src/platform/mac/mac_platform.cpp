// macOS's source for the machine identifier (the hotkey is in mac_hotkey.mm, the microphone
// authorisation in avfoundation_layer.mm). Built only on macOS.

#include "platform/child_process.h"
#include "platform/desktop_screenshot.h"
#include "platform/font_warm_up.h"
#include "platform/machine_id.h"
#include "platform/process_runner.h"

namespace zelvora {

QString read_machine_identifier() {
    QProcessRunner runner;
    return machine_id_from_ioreg(runner);
}

// Fonts come from the system's own font service here, not from a configuration read at start.
std::jthread start_font_warm_up() {
    return {};
}

// macOS has no signal for a parent's death: the program's close ends the service.
void end_with_program(QProcess &) {}

// The program grabs the screen itself here (through Qt); the desktop takes none for it.
bool screenshots_through_desktop() {
    return false;
}

void desktop_screenshot(QObject *, std::function<void(QString, QString)> done, int) {
    done({}, QStringLiteral("this system takes no screenshots for the program"));
}

} // namespace zelvora
