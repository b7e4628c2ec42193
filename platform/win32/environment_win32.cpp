/*
 * Reads and writes the process's environment variables as UTF-8; an unset variable reads as empty
 * text.
 */
#include "platform/environment.h"

#include "platform/win32/wide_text.h"

std::string environment_value(const std::string& name) {
    std::wstring key = wide_of(name);
    DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    // The first call counts the NUL, this one does not: "abc" gives 4, then 3.
    n = GetEnvironmentVariableW(key.c_str(), value.data(), n);
    return utf8_of(value.data(), static_cast<int>(n));
}

bool set_environment_value(const std::string& name, const std::string& value) {
    // The C runtime keeps a copy of its own, which getenv reads.
    std::wstring key = wide_of(name), text = wide_of(value);
    return SetEnvironmentVariableW(key.c_str(), text.c_str()) != 0 && _wputenv_s(key.c_str(), text.c_str()) == 0;
}
