// Text conversions between this code's UTF-8 strings and the wide strings of
// the Windows interfaces. Only the Windows backend includes this header.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

inline std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The first call, with no buffer, only measures: passing the size rather than -1 counts no
    // terminating null, so n is exactly the wide characters needed.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed conversion returns an empty string, the same as empty input, so callers cannot tell
    // the two apart.
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string utf8(const wchar_t* text, size_t length) {
    if (text == nullptr || length == 0) return std::string();
    // Same measure-then-fill pattern as wide(), with length in wide characters.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string utf8(const std::wstring& text) {
    return utf8(text.data(), text.size());
}

inline std::string utf8(const wchar_t* text) {
    return text != nullptr ? utf8(text, wcslen(text)) : std::string();
}

// The system's text for an error number, without the trailing line break.
inline std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, which is why LocalFree follows.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n != 0 ? utf8(buffer, n) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // A code with no system text still yields "error 5" for code 5, and only a known text adds ":
    // " and the text.
    return "error " + std::to_string(code) + (text.empty() ? std::string() : ": " + text);
}

} // namespace platform::win32
