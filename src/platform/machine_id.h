#pragma once
// The machine's own identifier, as the system keeps it: /etc/machine-id on Linux, the
// IOPlatformUUID that ioreg prints on macOS, the MachineGuid that reg prints on Windows.

#include <QString>

namespace zelvora {

class ProcessRunner;

// This platform's identifier; empty when the system has none. Throws std::runtime_error
// when reading it fails.
QString read_machine_identifier();

// Each platform's source, built everywhere so that tests run each of them.
QString machine_id_from_file(const QString &path);    // empty when the file is missing
QString machine_id_from_ioreg(ProcessRunner &runner); // ioreg -rd1 -c IOPlatformExpertDevice
QString machine_id_from_reg(ProcessRunner &runner);   // reg query ... /v MachineGuid

// The parsers of the tools' output; empty when no line holds the value.
QString parse_ioreg_platform_uuid(const QString &output); // throws for an unquoted value
QString parse_reg_machine_guid(const QString &output);

} // namespace zelvora
