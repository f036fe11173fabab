#pragma once
// Where the program's own files (the icon, the device-list reader) are found.

#include <QString>

namespace zelvora {

// Absolute path of `name` under the resource root: the development tree's resources/,
// or the installed data directory when the program runs from its installed place.
QString resource_path(const QString &name);

// The program that reads the audio device list in a process of its own: in the build tree
// when this program runs from there, under libexec/zelvora beside its bin/ when installed.
QString device_reader_path();

// The backend service the program runs for its user: the build tree's when this program runs
// from there, beside it in bin/ when installed.
QString service_program_path();

} // namespace zelvora
