/*
 * Supplies the disk side of the install: a whole-file write and a rename that report failure
 * through their return values, the extensions root, and a recursive removal that tells its caller
 * nothing.
 */
#include "plugins/extension_files.h"

#include <fstream>

#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

bool write_whole_file(const fs::path& target, const std::string& data) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes what is still buffered, so a full disk may show only now; the state is read
    // afterwards for that reason.
    out.close();
    return !out.fail();
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

}  // namespace

ExtensionFileOps real_extension_file_ops() { return {write_whole_file, rename_path}; }

fs::path extensions_folder() {
    return path_from_utf8(local_app_data_folder()) / "PlivetFL" / "extensions";
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return;
    if (status.type() == fs::file_type::directory) {
        // The children are listed first, so nothing is deleted while the iterator is still walking
        // the folder.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        for (const fs::path& child : children) remove_tree(child);
    }
    fs::remove(path, ec);
}
