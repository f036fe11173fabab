#include "platform/linux/pulse_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zelvora {

namespace {

struct Loaded {
    PulseApi api;
    std::string error; // empty when loaded
};

Loaded load() {
    Loaded result;
    void *library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        result.error = std::string("libpulse could not be loaded: ") +
                       (why ? why : "libpulse.so.0 could not be opened");
        return result;
    }
#define ZELVORA_PULSE_RESOLVE(name)                                                                \
    result.api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                  \
    if (!result.api.name && result.error.empty())                                                  \
        result.error = "libpulse could not be loaded: " #name " is missing";
    ZELVORA_PULSE_FUNCTIONS(ZELVORA_PULSE_RESOLVE)
#undef ZELVORA_PULSE_RESOLVE
    return result;
}

} // namespace

const PulseApi &pulse() {
    static const Loaded loaded = load();
    if (!loaded.error.empty())
        throw std::runtime_error(loaded.error);
    return loaded.api;
}

} // namespace zelvora
