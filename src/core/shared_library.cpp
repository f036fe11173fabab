#include "core/shared_library.h"

#include <dlfcn.h>

namespace zelvora {

SharedLibrary::SharedLibrary(const char *soname)
    : _soname(soname)
    , _handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!_handle) {
        const char *why = dlerror();
        _error = why ? why : _soname + " could not be opened";
    }
}

void *SharedLibrary::symbol(const char *name) const {
    return _handle ? dlsym(_handle, name) : nullptr;
}

} // namespace zelvora
