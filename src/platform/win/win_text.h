#pragma once
// Windows' own text for an error code. Built only on Windows.

#include <windows.h>

#include <string>

namespace zelvora {

// The system's message for `code` in UTF-8, without its trailing line break; empty when the
// system has none.
std::string system_message(DWORD code);

} // namespace zelvora
