#pragma once
// Where the program's own files (the icon) are found.

#include <QString>

namespace zelvora {

// Absolute path of `name` under the resource root: the development tree's resources/,
// or the installed data directory when the program runs from its installed place.
QString resource_path(const QString &name);

} // namespace zelvora
