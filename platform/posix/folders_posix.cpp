#include "platform/folders.h"

#include <cstdlib>

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string temp_folder() {
    std::string dir = env_or_empty("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string local_app_data_folder() {
    std::string dir = env_or_empty("XDG_DATA_HOME");
    if (dir.empty()) {
        std::string home = env_or_empty("HOME");
        dir = (home.empty() ? std::string("/tmp") : home) + "/.local/share";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

const char* path_separator() { return "/"; }

namespace {

std::string home_dir() {
    std::string home = env_or_empty("HOME");
    return home.empty() ? std::string("/tmp") : home;
}

std::string xdg_or(const char* variable, const std::string& fallback) {
    std::string v = env_or_empty(variable);
    return v.empty() ? fallback : v;
}

}  // namespace

std::string known_folder(const std::string& kind) {
    if (kind == "documents") return xdg_or("XDG_DOCUMENTS_DIR", home_dir() + "/Documents");
    if (kind == "appdata") return xdg_or("XDG_CONFIG_HOME", home_dir() + "/.config");
    if (kind == "localappdata") return local_app_data_folder();
    if (kind == "music") return xdg_or("XDG_MUSIC_DIR", home_dir() + "/Music");
    return "";
}

bool paths_ignore_case() { return false; }

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool is_path_separator(char c) { return c == '/'; }
bool paths_have_streams() { return false; }
