/*
 * Gives the bytes an unprivileged user can still write on a folder's file system.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

bool disk_free_bytes(const std::string& folder, uint64_t& bytes) {
    struct statvfs info{};
    if (statvfs(folder.c_str(), &info) != 0) return false;
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}
