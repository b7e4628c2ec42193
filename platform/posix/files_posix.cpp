/*
 * Wraps POSIX file calls behind simple results: a stream or null, a flag, or a filled entry.
 * Ownership checks and removal look at a link itself, while reading and listing follow it.
 * create_new_file, copy_file_to_new and move_path_no_replace refuse a target that already exists.
 * Streams returned here belong to the caller, who must close them.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

std::FILE* open_file_utf8(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int64_t file_tell64(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool file_seek64(std::FILE* file, int64_t offset, int whence) {
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

// Measures by seeking to the end and back: at offset 30 of a 100-byte file it gives 70. A stream
// that cannot seek gives 0, the same as one at its end.
uint64_t file_bytes_left(std::FILE* file) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}

namespace {

// The user's private group (the group of the user's own name that is the
// user's primary group), which a umask of 002 leaves writable: no one else is in it.
bool users_private_group(gid_t gid) {
    if (gid != getgid()) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit, so a size is chosen here.
    std::vector<char> user_buffer(size > 0 ? size_t(size) : 16384), group_buffer(65536);
    passwd user{};
    passwd* found_user = nullptr;
    group grp{};
    group* found_group = nullptr;
    if (getpwuid_r(getuid(), &user, user_buffer.data(), user_buffer.size(), &found_user) != 0 || !found_user) return false;
    if (getgrgid_r(gid, &grp, group_buffer.data(), group_buffer.size(), &found_group) != 0 || !found_group) return false;
    // A group's list often leaves out those who have it as primary group, so it may be empty or
    // name just the user.
    const bool no_members = !grp.gr_mem || !grp.gr_mem[0] || (std::strcmp(grp.gr_mem[0], user.pw_name) == 0 && !grp.gr_mem[1]);
    return std::strcmp(grp.gr_name, user.pw_name) == 0 && no_members;
}

}  // namespace

bool owned_by_user_only(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if (st.st_uid != getuid() || (st.st_mode & S_IWOTH) != 0) return false;
    // Mode 0755 passes here at once, 0775 only with the user's private group; 0777 has already
    // failed above.
    return (st.st_mode & S_IWGRP) == 0 || users_private_group(st.st_gid);
}

bool append_private_file(const std::string& path, const std::string& text, int64_t& size) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_APPEND puts
    // each write at the current end.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // The open descriptor is checked, not the path, so the file examined is the one written to.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
    // A file an earlier build left readable to others becomes private too.
    if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0600) == 0;
    size_t written = 0;
    // write may take only part of the text, so the loop carries on from where it stopped.
    while (ok && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) ok = false;
        else written += size_t(n);
    }
    // The size is that of the whole file after the append; on failure the caller's value stays as
    // it was.
    if (ok && fstat(fd, &st) == 0) size = static_cast<int64_t>(st.st_size);
    close(fd);
    return ok;
}

PathKind path_kind(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return PATH_MISSING;
    // A link is what it leads to; one that leads nowhere still stands at the path.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return PATH_FILE;
    return S_ISDIR(st.st_mode) ? PATH_FOLDER : PATH_FILE;
}

std::FILE* open_existing_for_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX, so it has to be turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    if (!f) ::close(fd);
    return f;
}

std::FILE* create_new_file(const std::string& path) {
    // O_EXCL makes the check and the creation one step, so no other process can slip a file in
    // between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        ::unlink(path.c_str());
    }
    return f;
}

bool remove_file_at(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool remove_regular_file(const std::string& path) { return is_plain_file(path) && ::unlink(path.c_str()) == 0; }

bool copy_file_to_new(const std::string& source, const std::string& target) {
    std::FILE* in = open_existing_for_read(source);
    if (!in) return false;
    // The source is opened first, so a missing one leaves no empty target behind.
    std::FILE* out = create_new_file(target);
    if (!out) {
        std::fclose(in);
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = std::fwrite(buffer, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    // fclose writes out what is still buffered, so a full disk may show only here. It stands
    // before ok so that it runs even after a failed copy.
    ok = std::fclose(out) == 0 && ok;
    // The target was created by this call, so no older file can be lost.
    if (!ok) ::unlink(target.c_str());
    return ok;
}

bool is_mount_point(const std::string& path) {
    struct stat here {}, up {};
    if (path.empty() || ::lstat(path.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
    if (::stat((path + "/..").c_str(), &up) != 0) return false;
    // A mount's root lies on another device than its parent, or is its own parent ("/").
    return here.st_dev != up.st_dev || here.st_ino == up.st_ino;
}

bool is_plain_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool move_path_no_replace(const std::string& from, const std::string& to, bool& taken, std::string& error) {
    taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Saved at once, because later calls may change errno. Only EEXIST sets taken; a move to
    // another file system fails with taken false.
    int code = errno;
    taken = code == EEXIST;
    error = std::strerror(code);
    return false;
}

namespace {

FileEntry entry_of(const std::string& name, const struct stat& st) {
    FileEntry e;
    e.name = name;
    e.is_folder = S_ISDIR(st.st_mode);
    e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    e.modified = static_cast<int64_t>(st.st_mtime);
    return e;
}

}  // namespace

bool list_folder(const std::string& folder, std::vector<FileEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Flag 0 follows links: a link to a folder is listed as a folder, and one that leads
        // nowhere is left out.
        if (fstatat(dirfd(dir), d->d_name, &st, 0) != 0) continue;  // gone since the listing
        entries.push_back(entry_of(name, st));
    }
    closedir(dir);
    return true;
}

bool file_entry(const std::string& path, FileEntry& entry) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    size_t slash = path.find_last_of('/');
    // "/a/b.txt" gets the name "b.txt"; a path ending in a slash gets an empty name.
    entry = entry_of(slash == std::string::npos ? path : path.substr(slash + 1), st);
    return true;
}
