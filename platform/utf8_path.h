// Paths between the core's UTF-8 text and std::filesystem. A path made from a
// plain std::string takes the system's narrow code page, which on Windows is
// not UTF-8: every path the core hands to std::filesystem goes through here.
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
