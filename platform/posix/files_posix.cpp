#include "platform/files.h"

#include <dirent.h>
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

namespace {

FileEntry entry_of(const std::string& name, const struct stat& st) {
    FileEntry e;
    e.name = name;
    e.is_folder = S_ISDIR(st.st_mode);
    e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    e.modified = static_cast<int64_t>(st.st_mtime);
    return e;
}

}  // namespace

bool list_folder(const std::string& folder, std::vector<FileEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(dirfd(dir), d->d_name, &st, 0) != 0) continue;  // gone since the listing
        entries.push_back(entry_of(name, st));
    }
    closedir(dir);
    return true;
}

bool file_entry(const std::string& path, FileEntry& entry) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    size_t slash = path.find_last_of('/');
    entry = entry_of(slash == std::string::npos ? path : path.substr(slash + 1), st);
    return true;
}

bool read_file_at(const std::string& path, uint64_t offset, size_t max_bytes, std::string& bytes) {
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes.resize(max_bytes);
    size_t got = 0;
    bool ok = true;
    while (got < max_bytes) {
        ssize_t n = pread(fd, bytes.data() + got, max_bytes - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return ok;
}
