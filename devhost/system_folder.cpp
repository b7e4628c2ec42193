// Windows' system folder as the plug-in reads it (PLIVETFL_SYSTEM_FOLDER),
// with the stand-in for PowerShell where Windows keeps powershell.exe, so the
// plug-in's component setup runs here as it does under FL Studio.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devhost/host.h"

namespace {

bool make_folders(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) ::mkdir(path.substr(0, at).c_str(), 0755);
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool prepare_system_folder(std::string& error) {
    const char* given = std::getenv("PLIVETFL_SYSTEM_FOLDER");
    std::string folder = given && *given ? given : user_data_home() + "/PlivetFL Host/System32";
    std::string shell = folder + "/WindowsPowerShell/v1.0";
    if (!make_folders(shell)) {
        error = "cannot make the system folder " + shell + ": " + std::strerror(errno);
        return false;
    }
    // A link, so the stand-in always is the one of this source tree.
    std::string program = shell + "/powershell.exe";
    ::unlink(program.c_str());
    if (::symlink(PLIVETFL_DEVHOST_COMPONENTS_DIR "/powershell.exe", program.c_str()) != 0) {
        error = "cannot place the PowerShell stand-in at " + program + ": " + std::strerror(errno);
        return false;
    }
    ::setenv("PLIVETFL_SYSTEM_FOLDER", folder.c_str(), 1);
    return true;
}
