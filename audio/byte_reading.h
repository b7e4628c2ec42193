// Little-endian fields and owned file handles for the audio file readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

inline uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const unsigned char* p) { return le16(p) | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
