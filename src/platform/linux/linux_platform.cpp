// Linux's sources for the machine identifier, the microphone permission and the service's
// end with the program (the hotkey is in x11_hotkey.cpp).

#include "platform/child_process.h"
#include "platform/machine_id.h"
#include "platform/microphone_permission.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

namespace zelvora {

QString read_machine_identifier() {
    return machine_id_from_file(QStringLiteral("/etc/machine-id"));
}

// Linux asks no permission for the microphone.
std::unique_ptr<AVFoundationLayer> make_microphone_authorization() {
    return nullptr;
}

bool system_keeps_microphone_permission() {
    return false;
}

void end_with_program(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

} // namespace zelvora
