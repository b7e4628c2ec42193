// Opening files by UTF-8 path and 64-bit positions within them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// `mode` as for fopen ("rb", "wb", ...); null when the file cannot be opened.
std::FILE* open_file_utf8(const std::string& path, const char* mode);

// -1 on failure.
int64_t file_tell64(std::FILE* file);
bool file_seek64(std::FILE* file, int64_t offset, int whence);

// Bytes from the current position to the end of the file (0 when unknown);
// the position is kept.
uint64_t file_bytes_left(std::FILE* file);

// True when `path` exists, is no link, belongs to the current user and no one
// else can write to it: a folder or file whose content only this user decides.
bool owned_by_user_only(const std::string& path);

// Appends `text` to a file only this user can read: created 0600, never
// through a link, refused when it belongs to someone else. The file's size
// afterwards goes to `size`; false when nothing could be written.
bool append_private_file(const std::string& path, const std::string& text, int64_t& size);
