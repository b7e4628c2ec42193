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
