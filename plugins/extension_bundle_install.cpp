/*
 * Installs an extension by unpacking its bundle into a staging folder and then swapping that
 * folder in with renames, so a failed write leaves the installed version as it was. The id is
 * checked before it becomes part of a path, and the bundle is verified before any folder is
 * touched. File writes and renames go through the operations table, while folder creation and
 * removal act on the disk directly.
 */
#include "plugins/extension_bundle.h"

#include "core/log.h"
#include "plugins/extension_files.h"

namespace fs = std::filesystem;

namespace {

// All three sit side by side under one root, so a swap only renames siblings. An id cannot contain
// a dot, so "abc.new" is never the live folder of another extension.
struct InstallFolders {
    fs::path live;     // "<id>"
    fs::path staging;  // "<id>.new"
    fs::path backup;   // "<id>.old"
};

InstallFolders install_folders(const std::string& id) {
    fs::path root = extensions_folder();
    return {root / id, root / (id + ".new"), root / (id + ".old")};
}

bool write_staging(const ExtensionFileOps& ops, const std::vector<BundleEntry>& entries,
                   const fs::path& staging, std::string& error) {
    std::error_code made;
    // The result is not looked at: a folder that could not be made shows up as a failed write
    // below.
    fs::create_directories(staging, made);
    for (const BundleEntry& entry : entries) {
        fs::path target = staging / path_from_utf8(entry.path);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (!ops.write_file(target, entry.data)) {
            remove_tree(staging);
            error = "cannot write " + path_to_utf8(target);
            return false;
        }
    }
    return true;
}

// "not found" when nothing is there, as anything, not even a dangling link.
std::error_code status_error(const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return ec;
}

// Moves the staging folder into place, keeping the old version as the backup
// until the new one stands; on failure the old version is put back.
bool swap_in(const ExtensionFileOps& ops, const InstallFolders& f, std::string& error) {
    std::error_code ec = status_error(f.live);
    bool had_old = false;
    if (!ec) {
        had_old = true;
        ec = ops.rename(f.live, f.backup);
    } else if (ec == std::errc::no_such_file_or_directory) {
        // A first install has nothing to move aside. Another status error stays in ec and skips
        // both renames.
        ec.clear();
    }
    if (!ec) ec = ops.rename(f.staging, f.live);
    if (!ec) return true;
    error = "cannot replace " + path_to_utf8(f.live) + ": " + ec.message();
    // The backup goes back only when the live name is free, which is the case after the first
    // rename worked and the second failed.
    if (had_old && status_error(f.live) == std::errc::no_such_file_or_directory)
        ops.rename(f.backup, f.live);
    return false;
}

}  // namespace

// With only letters, digits, '-' and '_' an id cannot climb out of the root: "../x" fails at its
// first byte.
bool is_valid_extension_id(const std::string& id) {
    if (id.empty() || id.size() > EXTENSION_ID_MAX_BYTES) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool install_extension_bundle_with(const ExtensionFileOps& ops, const std::string& bundle,
                                   const std::string& signature, const std::string& id,
                                   std::string& error) {
    if (!is_valid_extension_id(id)) {
        error = "bad extension id";
        return false;
    }
    std::vector<BundleEntry> entries;
    std::string manifest;
    if (!verify_and_read_bundle(bundle, signature, entries, manifest, error)) return false;
    InstallFolders f = install_folders(id);
    // Stale staging files would be installed along with the new ones, and a leftover backup would
    // stand in the way of the first rename.
    remove_tree(f.staging);
    remove_tree(f.backup);
    if (!write_staging(ops, entries, f.staging, error)) return false;
    if (!swap_in(ops, f, error)) return false;
    remove_tree(f.backup);
    log_line("extension installed: " + id + " (" + std::to_string(entries.size()) + " files)");
    return true;
}

bool install_extension_bundle(const std::string& bundle, const std::string& signature,
                              const std::string& id, std::string& error) {
    return install_extension_bundle_with(real_extension_file_ops(), bundle, signature, id, error);
}
