// The public key that official bundles are signed for, given to the build as hex.
// Kept alone in this file so a test build can link its own key in its place.
#include "plugins/extension_bundle.h"

#ifndef PLIVETFL_BUNDLE_PUBLIC_KEY_HEX
#define PLIVETFL_BUNDLE_PUBLIC_KEY_HEX ""
#endif

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string bundle_public_key() {
    static const std::string key = [] {
        const std::string hex = PLIVETFL_BUNDLE_PUBLIC_KEY_HEX;
        std::string bytes;
        if (hex.size() != 128) return bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) return std::string();
            bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
        return bytes;
    }();
    return key;
}
