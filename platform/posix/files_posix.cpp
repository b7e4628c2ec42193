#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

std::FILE* open_file_utf8(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int64_t file_tell64(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool file_seek64(std::FILE* file, int64_t offset, int whence) {
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

uint64_t file_bytes_left(std::FILE* file) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}

bool owned_by_user_only(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool append_private_file(const std::string& path, const std::string& text, int64_t& size) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
    // A file an earlier build left readable to others becomes private too.
    if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) ok = false;
        else written += size_t(n);
    }
    if (ok && fstat(fd, &st) == 0) size = static_cast<int64_t>(st.st_size);
    close(fd);
    return ok;
}
