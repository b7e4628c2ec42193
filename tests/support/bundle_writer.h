// Builds ".pflx" bytes for tests and the fuzz harness.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using BundleFiles = std::vector<std::pair<std::string, std::string>>;

inline void put_le(std::string& out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// `count` other than the number of files makes a deliberately wrong header.
inline std::string write_bundle(const BundleFiles& files, long count = -1) {
    std::string out("PFLX1\0\0\0", 8);
    put_le(out, count < 0 ? static_cast<uint32_t>(files.size()) : static_cast<uint32_t>(count), 4);
    for (const auto& [path, data] : files) {
        put_le(out, static_cast<uint32_t>(path.size()), 2);
        out += path;
        put_le(out, static_cast<uint32_t>(data.size()), 4);
        out += data;
    }
    return out;
}
