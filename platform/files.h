// Opening files by UTF-8 path and 64-bit positions within them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// `mode` as for fopen ("rb", "wb", ...); null when the file cannot be opened.
std::FILE* open_file_utf8(const std::string& path, const char* mode);

// -1 on failure.
int64_t file_tell64(std::FILE* file);
bool file_seek64(std::FILE* file, int64_t offset, int whence);

// Bytes from the current position to the end of the file (0 when unknown);
// the position is kept.
uint64_t file_bytes_left(std::FILE* file);

// What a folder listing or a look at one file tells.
struct FileEntry {
    std::string name;  // without the folder
    bool is_folder = false;
    uint64_t size = 0;
    int64_t modified = 0;  // Unix seconds
};

// The folder's entries in the system's order, "." and ".." left out; false
// when the folder cannot be read.
bool list_folder(const std::string& folder, std::vector<FileEntry>& entries);
// False when nothing is there.
bool file_entry(const std::string& path, FileEntry& entry);
// Up to max_bytes from offset, opened so that writers go on writing; false
// when the file cannot be opened or read.
bool read_file_at(const std::string& path, uint64_t offset, size_t max_bytes, std::string& bytes);
