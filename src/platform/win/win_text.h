#pragma once
// Windows' own text for an error code. Built only on Windows.

#include <windows.h>

#include <string>

namespace zelvora {

// `length` wide characters of `text` in UTF-8; a length of -1 takes the text up to its
// terminating null.
std::string to_utf8(const wchar_t *text, int length);

// The system's message for `code` in UTF-8, without its trailing line break; empty when the
// system has none.
std::string system_message(DWORD code);

} // namespace zelvora
