#include "core/shared_library.h"

#include "platform/win/win_text.h"

#include <windows.h>

namespace zelvora {

// LoadLibrary looks in the program's own folder first, where the installer puts the DLLs, and
// loads what the DLL itself imports from there too.
SharedLibrary::SharedLibrary(const char *soname)
    : _soname(soname)
    , _handle(LoadLibraryA(soname)) {
    if (!_handle) {
        const DWORD code = GetLastError();
        const std::string why = system_message(code);
        _error = _soname +
                 " could not be opened: " + (why.empty() ? "error " + std::to_string(code) : why);
    }
}

// Unlike dlsym, GetProcAddress searches this DLL's own exports only.
void *SharedLibrary::symbol(const char *name) const {
    return _handle ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(_handle), name))
                   : nullptr;
}

} // namespace zelvora
