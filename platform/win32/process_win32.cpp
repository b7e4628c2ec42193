// Starting a program with CreateProcessW: one command line quoted as the C
// runtime splits it, no handle inherited, nothing left open behind.
#include <windows.h>

#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds blanks or quotes, backslashes doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::string program_file_path() { return module_file_name(nullptr); }

bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error) {
    std::wstring application = wide_of(program), line;
    append_argument(line, application);
    for (const std::string& a : args) append_argument(line, wide_of(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
        error = "CreateProcess failed with error " + std::to_string(GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}
