#include "platform/files.h"

#include <sys/types.h>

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
