#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A folder of this user alone inside a shared one: made 0700, and used only
// when it is a real folder of this user (a link or someone else's is refused).
bool make_private_folder(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
    return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

// Where the user's home is when HOME is not set: the account's own entry.
std::string account_home() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

}  // namespace

// The system's temporary folder when it is this user's own; inside a shared
// one (like /tmp) a folder of this user alone, as the user's temporary folder
// on Windows is. Should that name be taken by someone else, a fresh private
// folder of this process is used instead.
std::string temp_folder() {
    std::string dir = env_or_empty("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    if (owned_by_user_only(dir)) return dir;
    const std::string mine = dir + "plivetfl-" + std::to_string(getuid());
    if (make_private_folder(mine)) return mine + "/";
    static std::mutex mutex;
    static std::map<std::string, std::string> fresh;
    std::lock_guard<std::mutex> lock(mutex);
    std::string& made = fresh[dir];
    if (made.empty()) {
        std::string pattern = mine + "-XXXXXX";
        if (mkdtemp(pattern.data())) made = pattern + "/";
    }
    return made;
}

std::string local_app_data_folder() {
    std::string dir = env_or_empty("XDG_DATA_HOME");
    if (dir.empty()) {
        const std::string home = account_home();
        if (home.empty()) return "";
        dir = home + "/.local/share";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

const char* path_separator() { return "/"; }

namespace {

// The XDG variable, else the folder of that name in the user's home ("" when
// there is no home: never a shared fallback).
std::string xdg_or(const char* variable, const char* in_home) {
    std::string v = env_or_empty(variable);
    if (!v.empty()) return v;
    const std::string home = account_home();
    return home.empty() ? std::string() : home + in_home;
}

}  // namespace

std::string known_folder(const std::string& kind) {
    if (kind == "documents") return xdg_or("XDG_DOCUMENTS_DIR", "/Documents");
    if (kind == "appdata") return xdg_or("XDG_CONFIG_HOME", "/.config");
    if (kind == "localappdata") return local_app_data_folder();
    if (kind == "music") return xdg_or("XDG_MUSIC_DIR", "/Music");
    return "";
}

bool paths_ignore_case() { return false; }

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool is_path_separator(char c) { return c == '/'; }
bool paths_have_streams() { return false; }
