// The CAs the backend's certificate must chain to, in an object of its own: the program run
// from the build tree and the installed program differ in this one object only (see
// src/CMakeLists.txt), so a tree builds both without compiling anything else twice.

#include "core/constants.h"

#include "trust_config.h"

namespace zelvora {

const QString CA_BUNDLE = QStringLiteral(ZELVORA_CA_BUNDLE_PATH);

} // namespace zelvora
