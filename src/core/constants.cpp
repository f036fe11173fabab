#include "core/constants.h"

#include "build_config.h"
#include "wire.h"

#include <string_view>

namespace zelvora {

namespace {
// The window offers exactly the languages the service knows, in its order.
constexpr bool same_languages() {
    if (LANGUAGES.size() != std::size(wire::LANGUAGES))
        return false;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (std::string_view(LANGUAGES[i].key) != wire::LANGUAGES[i].code)
            return false;
    return true;
}
static_assert(same_languages());
} // namespace

const char *const VERSION = ZELVORA_VERSION_TEXT;
const QString BASE_URL = QStringLiteral(ZELVORA_BASE_URL_TEXT);
const QString WS_URL = QStringLiteral(ZELVORA_WS_URL_TEXT);
const QString WEB_URL = QStringLiteral(ZELVORA_WEB_URL_TEXT);

} // namespace zelvora
