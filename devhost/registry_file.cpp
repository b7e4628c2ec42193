// FL's registry keys as the installer and FL write them, in the registry file
// the plug-in reads (written once, when it is missing): the shared paths of
// the user and of the machine, and the browser's search paths and favourite
// folders of "FL Studio <version>" with a value of each kind FL leaves there.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devhost/host.h"
#include "platform/posix/registry_file.h"

namespace {

void make_folders(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// REGEDIT4's 8-bit string kinds: the text's bytes and a NUL.
std::string hex_text(const std::string& text) {
    std::string out;
    char byte[4];
    for (unsigned char c : text + '\0') {
        std::snprintf(byte, sizeof byte, "%s%02x", out.empty() ? "" : ",", c);
        out += byte;
    }
    return out;
}

std::string program_folder() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("/");
    return path.substr(0, path.find_last_of('/'));
}

std::string shared_data_folder() { return user_data_home() + "/Image-Line/FL Studio Shared"; }

}  // namespace

std::string user_data_home() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    return data && *data ? data : std::string(home && *home ? home : "/tmp") + "/.local/share";
}

bool write_registry_file(const HostOptions& options, std::string& error) {
    std::string path = registry_file_location();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    make_folders(path.substr(0, path.find_last_of('/')));
    const std::string shared = shared_data_folder();
    for (const char* sub : {"/Samples", "/Packs", "/Projects", "/Templates"}) make_folders(shared + sub);
    int version = options.fl_version >= 2000 ? options.fl_version - 2000 : options.fl_version;
    const std::string fl = "[HKEY_CURRENT_USER\\Software\\Image-Line\\FL Studio " + std::to_string(version);
    std::ofstream out(path, std::ios::trunc);
    out << "REGEDIT4\n\n"
        << "[HKEY_CURRENT_USER\\Software\\Image-Line\\Shared\\Paths]\n"
        << "\"Install path\"=" << quoted(program_folder()) << "\n"
        << "\"Shared data\"=" << quoted(shared) << "\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Image-Line\\Shared\\Paths]\n"
        << "\"Install path\"=" << quoted(program_folder()) << "\n\n"
        << fl << "]\n"
        << "\"Version\"=" << quoted(std::to_string(version)) << "\n\n"
        << fl << "\\Search paths]\n"
        << "\"0\"=" << quoted("\"" + shared + "/Samples\", ") << "\n"
        << "\"Count\"=dword:00000002\n"
        << "\"1\"=" << quoted(shared + "/Packs") << "\n\n"
        << fl << "\\Favorite dirs]\n"
        << "\"0\"=" << quoted(shared + "/Projects") << "\n"
        << "\"1\"=\"Recent\"\n"
        << "\"Flags\"=hex:01,00,\\\n  00,00\n"
        << "\"2\"=hex(2):" << hex_text(shared + "/Templates") << "\n";
    out.close();
    if (!out) {
        error = "cannot write the registry file " + path;
        return false;
    }
    return true;
}
