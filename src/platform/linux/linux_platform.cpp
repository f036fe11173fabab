// Linux's sources for the machine identifier and the microphone permission (the hotkey is in
// x11_hotkey.cpp).

#include "platform/machine_id.h"
#include "platform/microphone_permission.h"

namespace zelvora {

QString read_machine_identifier() {
    return machine_id_from_file(QStringLiteral("/etc/machine-id"));
}

// Linux asks no permission for the microphone.
std::unique_ptr<AVFoundationLayer> make_microphone_authorization() {
    return nullptr;
}

} // namespace zelvora
