/*
 * Splits the raw bytes of a bundle into path and data pairs, following a header that carries the
 * magic and the entry count. Each record is a u16 path length, the path, a u32 data length and the
 * data. Lengths are compared with the bytes left before they are used, and a failure leaves the
 * entry list empty.
 */
#include "plugins/extension_bundle.h"

#include <cstdint>
#include <cstring>
#include <set>

const char BUNDLE_MAGIC[8] = {'P', 'F', 'L', 'X', '1', 0, 0, 0};

namespace {

// The caller must have checked that width bytes exist at this offset. The bytes 34 12 (hex) read
// as 0x1234.
uint32_t read_le(const std::string& bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Windows folds case, so two paths that differ only in case are one file there.
std::string folded(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool read_extension_bundle(const std::string& bytes, std::vector<BundleEntry>& entries,
                           std::string& error) {
    entries.clear();
    if (bytes.size() < BUNDLE_HEADER_BYTES || std::memcmp(bytes.data(), BUNDLE_MAGIC, 8) != 0) {
        error = "not a PlivetFL extension bundle";
        return false;
    }
    uint32_t count = read_le(bytes, 8, 4);
    size_t pos = BUNDLE_HEADER_BYTES;
    std::set<std::string> seen;
    for (uint32_t i = 0; i < count; ++i) {
        size_t left = bytes.size() - pos;
        // Leaving the loop early keeps entries.size() below count, which the check after the loop
        // reports.
        if (left < 2) break;
        size_t path_len = read_le(bytes, pos, 2);
        if (left - 2 < path_len + 4) break;
        size_t data_len = read_le(bytes, pos + 2 + path_len, 4);
        if (left - 2 - path_len - 4 < data_len) break;
        std::string path = bytes.substr(pos + 2, path_len);
        // A second entry of the same path would make the installed files differ
        // from what was verified.
        if (!is_safe_bundle_path(path) || !seen.insert(folded(path)).second) {
            error = "unsafe path in bundle: " + path;
            entries.clear();
            return false;
        }
        entries.push_back({path, bytes.substr(pos + 2 + path_len + 4, data_len)});
        pos += 2 + path_len + 4 + data_len;
    }
    // The second test refuses bytes left over after the last record.
    if (entries.size() != count || pos != bytes.size()) {
        error = "truncated or malformed bundle";
        entries.clear();
        return false;
    }
    return true;
}
