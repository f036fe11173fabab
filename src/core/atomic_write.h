#pragma once
// The program's files: replacing one in one step, and its private folder.

#include <QByteArray>
#include <QString>

namespace zelvora {

// Replaces the file at `path` with `bytes` in one step: a crash or a full disk leaves either
// the old file or the new one, never half of one. The new file is readable by its owner only.
// Throws std::runtime_error with the system's reason.
void write_atomically(const QString &path, const QByteArray &bytes);

// Creates the folder `path` (and missing parents) readable by its owner only (0700); an
// existing folder keeps its mode. Returns whether other users can read the folder. Throws
// std::runtime_error with the system's reason when it can't be made.
bool ensure_private_dir(const QString &path);

} // namespace zelvora
