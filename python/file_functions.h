// The bridge's only ways to read, write, list, remove and open files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint64_t READ_FILE_LIMIT = 67108864;  // 64 MiB, inclusive

bool is_absolute_json_path(const std::string& path);

// The file's bytes; nothing when it is missing, unreadable or too large.
std::optional<std::string> read_file_bytes(const std::string& path);

// Writes through "<path>.tmp" then replaces the target.
bool write_json_file(const std::string& path, const std::string& data, std::string& error);

std::vector<std::string> list_files(const std::string& root, const std::string& exts, int limit);

// 1 removed, 0 not removed, -1 refused (error set).
int remove_json_file(const std::string& path, std::string& error);

bool open_json_file(const std::string& path, std::string& error);

// A file of the user's data folder by plain name; nothing for anything else.
std::optional<std::string> read_data_file(const std::string& name);
