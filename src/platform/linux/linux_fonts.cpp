// fontconfig keeps the configuration it read for the process, so Qt's font database finds it
// ready; FcInit is safe to call from any thread.

#include "platform/font_warm_up.h"

#include <fontconfig/fontconfig.h>

namespace zelvora {

std::jthread start_font_warm_up() {
    return std::jthread([] { FcInit(); });
}

} // namespace zelvora
