#pragma once
// A library the program opens at its first use instead of linking it: opened once, its
// functions looked up by name, kept to the end of the process (the libraries loaded this way
// can't be unloaded safely, or a caller may still hold what they made).

#include <string>
#include <type_traits>

namespace zelvora {

class SharedLibrary {
public:
    // Opens `soname` now; error() says why when it can't.
    explicit SharedLibrary(const char *soname);

    // Looks `name` up into `pointer` (null when the library has no such symbol). The first
    // missing one makes the whole library count as missing: a library of another version is
    // never half used.
    template <typename Pointer> void resolve(Pointer &pointer, const char *name) {
        static_assert(std::is_pointer_v<Pointer>);
        pointer = reinterpret_cast<Pointer>(symbol(name));
        if (!pointer && _handle && _error.empty())
            _error = std::string(name) + " is missing from " + _soname;
    }
    // `name` from the library or one it brought with it; null when it has none (or the library
    // could not be opened). Never counts as missing.
    void *symbol(const char *name) const;

    // Opened, and every resolve() found its symbol.
    bool loaded() const { return _handle && _error.empty(); }
    const std::string &error() const { return _error; }

private:
    std::string _soname;
    void *_handle = nullptr;
    std::string _error;
};

} // namespace zelvora
