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

// True when `path` exists, is no link, belongs to the current user and no one
// else can write to it (its group may, when that is the user's private
// group): a folder or file whose content only this user decides.
bool owned_by_user_only(const std::string& path);

// Appends `text` to a file only this user can read: created 0600, never
// through a link, refused when it belongs to someone else. The file's size
// afterwards goes to `size`; false when nothing could be written.
bool append_private_file(const std::string& path, const std::string& text, int64_t& size);

// What the file system holds at a path: nothing, a folder or a file (a
// link counts as what it leads to, or as a file when it leads nowhere).
enum PathKind { PATH_MISSING = 0, PATH_FOLDER = 1, PATH_FILE = 2 };
PathKind path_kind(const std::string& path);

// Opens an existing file for reading while others may read and write it.
std::FILE* open_existing_for_read(const std::string& path);

// Creates a new file for writing; null when anything, even a dangling link,
// already stands at the path.
std::FILE* create_new_file(const std::string& path);

// Copies a file to a path that must not exist yet; a copy that fails on the
// way leaves no target behind.
bool copy_file_to_new(const std::string& source, const std::string& target);

bool remove_file_at(const std::string& path);

// Whether the folder at the path is the root of a mounted volume.
bool is_mount_point(const std::string& path);

// Whether a regular file stands at the path itself (no link, folder, FIFO or device).
bool is_plain_file(const std::string& path);

// Renames a file or folder to a path where nothing stands; never replaces
// anything. On failure `taken` tells that something stood at the target.
bool move_path_no_replace(const std::string& from, const std::string& to, bool& taken, std::string& error);

// Removes a plain file (see is_plain_file) and refuses anything else.
bool remove_regular_file(const std::string& path);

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
