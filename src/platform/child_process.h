#pragma once
// What the program's own service needs of the system as a child process: whether another
// process holds its lock file, and a child that ends with the program.

class QProcess;
class QString;

namespace zelvora {

// Whether another process holds an exclusive lock (flock) on `path` now. Takes the lock and
// lets it go again when it is free; false where the system keeps no such lock (Windows) or the
// file can't be opened (the service says why when it can't open it either).
bool lock_held_elsewhere(const QString &path);

// Makes `process`, not started yet, end when the program ends, also when the program is killed
// (Linux); elsewhere the program's close ends it.
void end_with_program(QProcess &process);

} // namespace zelvora
