// UTF-8 (the core's text) to UTF-16 (the system's) and back, for the Windows back-end.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring wide_of(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call only measures, the second converts. As the length is given, no NUL is counted
    // in `n`, and NULs inside the text are kept.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// A count of -1 reads up to the NUL and includes it in the result: "ab" gives n = 3, and the last
// byte is removed below. With an explicit count nothing is removed.
inline std::string utf8_of(const wchar_t* wide, int count = -1) {
    if (!wide || count == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, count, out.data(), n, nullptr, nullptr);
    if (count < 0 && !out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

inline std::string utf8_of(const std::wstring& wide) { return utf8_of(wide.data(), static_cast<int>(wide.size())); }

// The full file name of a loaded module (long paths included).
inline std::string module_file_name(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the name was cut short, so the buffer doubles,
        // from 260 to 520 and so on, and the call is repeated.
        if (n < buffer.size()) return utf8_of(buffer.data(), static_cast<int>(n));
        buffer.resize(buffer.size() * 2);
    }
}
