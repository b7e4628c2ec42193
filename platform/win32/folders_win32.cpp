/*
 * Tells where the user's folders are and how Windows paths are written. The paths come from the
 * system as wide strings and leave in UTF-8; temp_folder's result ends in a separator, while
 * known_path strips it except from a drive root such as "C:\".
 */
#include "platform/folders.h"

#include "platform/win32/wide_text.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace {

std::string known_path(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = utf8_of(path);
    // The string must be freed even after a failure, and freeing null does nothing.
    CoTaskMemFree(path);
    while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::string dir = n > 0 && n <= MAX_PATH + 1 ? utf8_of(buffer, static_cast<int>(n)) : std::string("C:\\Windows\\Temp\\");
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir;
}

std::string local_app_data_folder() { return known_path(FOLDERID_LocalAppData); }

const char* path_separator() { return "\\"; }

// The kinds are matched exactly, in lower case; an unknown one gives an empty string, the same as
// a folder the system cannot name.
std::string known_folder(const std::string& kind) {
    if (kind == "documents") return known_path(FOLDERID_Documents);
    if (kind == "appdata") return known_path(FOLDERID_RoamingAppData);
    if (kind == "localappdata") return known_path(FOLDERID_LocalAppData);
    if (kind == "music") return known_path(FOLDERID_Music);
    return "";
}

bool paths_ignore_case() { return true; }

// "C:\..." or "C:/..." (a drive and its root) or a UNC name "\\server\share".
bool is_absolute_path(const std::string& path) {
    if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && is_path_separator(path[2])) return true;
    return path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1]);
}

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

bool paths_have_streams() { return true; }
