#include "platform/files.h"

#include "platform/win32/wide_text.h"

std::FILE* open_file_utf8(const std::string& path, const char* mode) {
    return _wfopen(wide_of(path).c_str(), wide_of(mode).c_str());
}

int64_t file_tell64(std::FILE* file) { return _ftelli64(file); }

bool file_seek64(std::FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

uint64_t file_bytes_left(std::FILE* file) {
    const int64_t here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return 0;
    const int64_t end = _ftelli64(file);
    _fseeki64(file, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}
