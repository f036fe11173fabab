/*
 * Converts Windows's UTF-16 text to UTF-8 and fetches the system's wording for an error code
 * through that conversion.
 */
#include "platform/win/win_text.h"

namespace zelvora {

std::string to_utf8(const wchar_t *text, int length) {
    // The first call only measures. With length -1 the terminator counts too: "ab" gives 3, cut to
    // 2 below.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    if (length < 0)
        utf8.pop_back(); // the terminating null, counted with the text
    return utf8;
}

std::string system_message(DWORD code) {
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message = n && buffer ? to_utf8(buffer, static_cast<int>(n)) : std::string();
    // FormatMessageW allocated the buffer, so it is freed here, once the text has been copied;
    // LocalFree accepts null.
    LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

} // namespace zelvora
