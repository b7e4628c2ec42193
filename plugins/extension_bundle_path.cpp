#include "plugins/extension_bundle.h"

#include <cctype>
#include <string_view>

namespace {

bool allowed_byte(unsigned char c) {
    return (c < 128 && std::isalnum(c)) || c == ' ' || c == '-' || c == '.' || c == '_';
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Windows opens a device for these names whatever extension follows, and
// ignores spaces before the extension.
bool is_device_name(std::string_view segment) {
    std::string_view base = segment.substr(0, segment.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string name = upper_ascii(base);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
    bool numbered = name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0);
    return numbered && name[3] >= '1' && name[3] <= '9';
}

// Windows drops a trailing dot or space, so "a." and "a " would name the file "a".
bool safe_segment(std::string_view segment) {
    if (segment.empty() || segment.front() == '.') return false;
    if (segment.back() == '.' || segment.back() == ' ') return false;
    for (char c : segment)
        if (!allowed_byte(static_cast<unsigned char>(c))) return false;
    return !is_device_name(segment);
}

}  // namespace

bool is_safe_bundle_path(const std::string& path) {
    if (path.empty() || path.size() > BUNDLE_MAX_PATH_BYTES) return false;
    std::string_view rest(path);
    while (true) {
        size_t slash = rest.find('/');
        if (!safe_segment(rest.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}
