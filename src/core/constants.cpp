/*
 * Turns build-time text macros into the program's shared constants; QStringLiteral needs each to
 * be a string literal.
 */
#include "core/constants.h"

#include "build_config.h"

namespace zelvora {

const char *const VERSION = ZELVORA_VERSION_TEXT;
const QString BASE_URL = QStringLiteral(ZELVORA_BASE_URL_TEXT);
const QString WS_URL = QStringLiteral(ZELVORA_WS_URL_TEXT);
const QString WEB_URL = QStringLiteral(ZELVORA_WEB_URL_TEXT);

} // namespace zelvora
