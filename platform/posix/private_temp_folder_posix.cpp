// The temporary folder may be shared between users: "PlivetFL" in it is made
// 0700, and a link, a file or a folder of another user in its place is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.h"

bool private_temp_folder(std::string& out, std::string& error) {
    const std::string path = temp_folder() + "PlivetFL";
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + path;
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)) {
        error = path + " is not a private folder of this user";
        return false;
    }
    out = path + "/";
    return true;
}
