/*
 * Opens, measures, lists, copies, moves and removes files whose paths arrive in UTF-8 and are
 * widened for the system calls. Streams that need sharing or creation rules start as a Win32
 * handle, which stream_of then hands over to the C runtime; open_file_utf8 goes straight to the
 * runtime. The attribute checks look at a link itself, except that path_kind opens it to learn
 * what it leads to. Failures come back as false, null, 0 or PATH_MISSING, and move_path_no_replace
 * adds a message.
 */
#include "platform/files.h"

#include "platform/win32/user_security.h"
#include "platform/win32/wide_text.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>

std::FILE* open_file_utf8(const std::string& path, const char* mode) {
    return _wfopen(wide_of(path).c_str(), wide_of(mode).c_str());
}

int64_t file_tell64(std::FILE* file) { return _ftelli64(file); }

bool file_seek64(std::FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

// Measures by seeking to the end and back, so the stream's position is the same afterwards: at
// byte 100 of 250 the result is 150. A stream that cannot seek gives 0 as well, as does a position
// past the end.
uint64_t file_bytes_left(std::FILE* file) {
    const int64_t here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return 0;
    const int64_t end = _ftelli64(file);
    _fseeki64(file, here, SEEK_SET);
    return end > here ? uint64_t(end - here) : 0;
}

PathKind path_kind(const std::string& path) {
    if (path.empty()) return PATH_MISSING;
    std::wstring wide = wide_of(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PATH_MISSING;
    // Access 0 is enough to read attributes, and FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link is what it leads to; one that leads nowhere still stands at the path.
        HANDLE target = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (target == INVALID_HANDLE_VALUE) return PATH_FILE;
        BY_HANDLE_FILE_INFORMATION info{};
        bool folder = GetFileInformationByHandle(target, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        CloseHandle(target);
        return folder ? PATH_FOLDER : PATH_FILE;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PATH_FOLDER : PATH_FILE;
}

namespace {

// A C stream over a handle of ours; the handle is closed when the stream cannot be made.
std::FILE* stream_of(HANDLE h, int flags, const char* mode) {
    // From here the descriptor owns the handle, and after _fdopen the stream owns both, so a
    // failure closes just the outermost owner; closing the handle as well would close it twice.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) _close(fd);
    return f;
}

}  // namespace

std::FILE* open_existing_for_read(const std::string& path) {
    HANDLE h = CreateFileW(wide_of(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return nullptr;
    }
    return stream_of(h, _O_RDONLY | _O_BINARY, "rb");
}

std::FILE* create_new_file(const std::string& path) {
    // CREATE_NEW fails for anything at the path, a dangling link included.
    std::wstring wide = wide_of(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    std::FILE* f = stream_of(h, _O_WRONLY | _O_BINARY, "wb");
    // stream_of has closed the handle by now, which the deletion needs because the handle did not
    // share delete access. CREATE_NEW proves the file is this call's own.
    if (!f) DeleteFileW(wide.c_str());
    return f;
}

bool copy_file_to_new(const std::string& source, const std::string& target) {
    std::wstring to = wide_of(target);
    // A dangling link counts as a file in path_kind, so it is refused here; the flag below covers
    // a target that appears after this check.
    if (path_kind(target) != PATH_MISSING) return false;
    if (CopyFileExW(wide_of(source).c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
        return true;
    // A copy that failed on the way leaves no part behind; a target that was there stays.
    DWORD why = GetLastError();
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) DeleteFileW(to.c_str());
    return false;
}

bool remove_file_at(const std::string& path) { return DeleteFileW(wide_of(path).c_str()) != 0; }

bool owned_by_user_only(const std::string& path) {
    std::wstring wide = wide_of(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    return owned_by_current_user(SE_FILE_OBJECT, nullptr, wide, true);
}

bool append_private_file(const std::string& path, const std::string& text, int64_t& size) {
    // Readable by this user and the system only; a link or junction at the path is never followed.
    LocalMemory sd;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    const std::wstring sddl = private_dacl_sddl(L"", L"FA");
    if (!sddl.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr))
        sa.lpSecurityDescriptor = sd.p;
    // OPEN_ALWAYS applies the descriptor only when it creates the file, so a file already there is
    // checked below for its owner. FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land
    // at the end, and READ_CONTROL allows the owner to be read.
    HANDLE h = CreateFileW(wide_of(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    // Checked through the open handle rather than the path, so the answers concern the very file
    // that is written.
    bool ok = GetFileInformationByHandle(h, &info) &&
              !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
              owned_by_current_user(SE_FILE_OBJECT, h, std::wstring(), false);
    size_t written = 0;
    // WriteFile takes a 32-bit count, so a text of 3 GiB goes out in at least three writes. A
    // failure midway leaves the earlier part in the file and size unchanged.
    while (ok && written < text.size()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 30));
        if (!WriteFile(h, text.data() + written, want, &n, nullptr) || n == 0) ok = false;
        written += n;
    }
    LARGE_INTEGER end{};
    if (ok && GetFileSizeEx(h, &end)) size = end.QuadPart;
    CloseHandle(h);
    return ok;
}

namespace {

// FILETIME counts 100 ns from 1601; Unix seconds count from 1970.
int64_t unix_seconds(FILETIME t) {
    // A second is 10,000,000 ticks, and 11644473600 seconds lie between the two epochs:
    // 116444736010000000 ticks give 11644473601 seconds, so 1. The division drops any fraction.
    const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return ticks / 10000000 - 11644473600LL;
}

FileEntry entry_of(const std::string& name, DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
    FileEntry e;
    e.name = name;
    e.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.size = e.is_folder ? 0 : (static_cast<uint64_t>(size_high) << 32) | size_low;
    e.modified = unix_seconds(written);
    return e;
}

}  // namespace

bool list_folder(const std::string& folder, std::vector<FileEntry>& entries) {
    entries.clear();
    std::string pattern = folder;
    // "C:\Data" becomes "C:\Data\*", while an empty folder gives "*", which lists the current
    // folder.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(wide_of(pattern + "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        std::string name = utf8_of(found.cFileName);
        // In a do-while loop continue goes to the condition, so the search still moves on.
        if (name == "." || name == "..") continue;
        entries.push_back(entry_of(name, found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow,
                                   found.ftLastWriteTime));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

bool file_entry(const std::string& path, FileEntry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide_of(path).c_str(), GetFileExInfoStandard, &data)) return false;
    size_t slash = path.find_last_of("\\/");
    entry = entry_of(slash == std::string::npos ? path : path.substr(slash + 1), data.dwFileAttributes,
                     data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    return true;
}

bool is_mount_point(const std::string& path) {
    std::wstring wide = wide_of(path);
    // GetVolumePathNameW returns its root with a trailing backslash, so the path needs one to
    // match. For "C:\Data" on an ordinary volume it yields "C:\", which differs from "C:\Data\",
    // so the answer is false.
    if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
    wchar_t volume[MAX_PATH + 1] = {};
    // The volume's root path that holds the folder; the folder is a mount point when it is that root.
    if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH + 1)) return false;
    return CompareStringOrdinal(volume, -1, wide.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool is_plain_file(const std::string& path) {
    DWORD attributes = GetFileAttributesW(wide_of(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool remove_regular_file(const std::string& path) { return is_plain_file(path) && DeleteFileW(wide_of(path).c_str()); }

bool move_path_no_replace(const std::string& from, const std::string& to, bool& taken, std::string& error) {
    taken = false;
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces what stands at the target.
    if (MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), 0)) return true;
    // Read before the strings are built, since later calls may change the last error. taken sets
    // an occupied target apart from other failures, such as a move to another volume, which flags
    // of 0 do not allow.
    DWORD why = GetLastError();
    taken = why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS;
    error = "cannot move " + from + " to " + to + " (error " + std::to_string(why) + ")";
    return false;
}
