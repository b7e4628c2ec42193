/*
 * Copies job audio out of the home folder, opens folders within it and moves whole jobs aside,
 * with the path checked before any file is touched. Each entry point returns false with a message
 * in `error` when a check or the work itself fails. The checks compare resolved paths, so "..",
 * letter case or a link can't stand in for the real place. Copy and move share create_folders to
 * make the target's parent first.
 */
#include "workers/job_folders.h"

#include <filesystem>
#include <system_error>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "workers/home_folder.h"

namespace fs = std::filesystem;

namespace {

// The result is resolved like the paths compared with it. "" means no home folder or a failed
// resolve, and callers must test for it: below() with an empty base would accept a path that
// merely starts with a separator.
std::string separations_folder() {
    std::string home = home_folder();
    if (home.empty()) return "";
    std::string base;
    const std::string sep = path_separator();
    return weakly_canonical_path(home + sep + "cache" + sep + "separations", base) ? base : "";
}

// The separator test keeps out siblings with the same beginning: for base "c:\sep" (6 characters),
// "c:\sep\a.wav" has a separator at index 6 and passes, "c:\sep2\a.wav" has "2" there and fails.
// The base itself is too short to pass.
bool below(const std::string& path, const std::string& base) {
    std::string p = lower_path(path), b = lower_path(base);
    return p.size() > b.size() + 1 && p.compare(0, b.size(), b) == 0 && is_path_separator(p[b.size()]);
}

bool is_link(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself; status would follow it and report the target.
    return fs::is_symlink(fs::symlink_status(fs::path(path), ec));
}

bool create_folders(const std::string& folder, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    // The path is looked at again because success must mean a folder is there now, not just that
    // no error was reported.
    if (!ec && path_kind(folder) == PATH_FOLDER) return true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    error = "cannot create " + folder + ": " + ec.message();
    return false;
}

}  // namespace

bool keep_job_audio(const std::string& src, const std::string& dst, std::string& error) {
    const std::string base = separations_folder();
    std::string source;
    // Only a regular file: a FIFO would block the copy, and with it FL.
    if (base.empty() || !weakly_canonical_path(src, source) || !below(source, base) || !has_wav_extension(source) ||
        !is_plain_file(source)) {
        error = "only a .wav file inside PlivetFL" + std::string(path_separator()) + "cache" + path_separator() +
                "separations can be copied";
        return false;
    }
    if (!is_absolute_path(dst) || !has_wav_extension(dst) || is_inside_home(dst)) {
        error = "the copy must be an absolute .wav path outside the PlivetFL folder";
        return false;
    }
    std::error_code ec;
    // Asking about the link itself makes a dangling link count as an existing target too.
    if (fs::exists(fs::symlink_status(fs::path(dst), ec))) {
        error = "the target exists (never overwritten): " + dst;
        return false;
    }
    const std::string parent = fs::path(dst).parent_path().string();
    if (!create_folders(parent, error)) return false;
    // Copies from the resolved `source` that passed the checks, not from `src` as given.
    if (!copy_file_to_new(source, dst)) {
        error = "cannot copy " + src + " to " + dst;
        return false;
    }
    return true;
}

bool open_folder_in_home(const std::string& path, std::string& error) {
    if (!is_inside_home(path) || path_kind(path) != PATH_FOLDER || is_link(path) || is_mount_point(path)) {
        error = "only folders inside the PlivetFL folder can be opened";
        return false;
    }
    if (!shell_open(path)) {
        error = "could not open " + path;
        return false;
    }
    return true;
}

bool trash_job_folder(const std::string& path, std::string& moved_to, std::string& error) {
    std::string base, job;
    if (!is_job_folder(path, base, job)) {
        error = "only a job folder inside PlivetFL" + std::string(path_separator()) + "cache" + path_separator() +
                "separations can be removed";
        return false;
    }
    // `base` is the separations folder, so "removed" becomes its sibling under cache.
    const std::string removed = fs::path(base).parent_path().string() + path_separator() + "removed";
    if (!create_folders(removed, error)) return false;
    const std::string name = fs::path(job).filename().string();
    // The first free name; a name taken between the look and the move moves on to the next.
    for (int n = 1;; ++n) {
        // For a job "a1" the names tried are "a1", "a1-2", "a1-3" and so on.
        std::string candidate = removed + path_separator() + (n == 1 ? name : name + "-" + std::to_string(n));
        std::error_code ec;
        // An unknown status also counts as existing, so without the `ec` test an unreadable folder
        // would keep this loop going forever. With it the move is tried and gives the error.
        if (fs::exists(fs::symlink_status(fs::path(candidate), ec)) && !ec) continue;
        bool taken = false;
        std::string why;
        if (move_path_no_replace(job, candidate, taken, why)) {
            moved_to = candidate;
            return true;
        }
        if (taken) continue;
        error = "could not move " + path + ": " + why;
        return false;
    }
}
