// The file work of the extension install, behind a table of operations so a
// test can make a single write or rename fail.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/utf8_path.h"

struct ExtensionFileOps {
    // Creates (or truncates) `target` and writes all of `data`; false on any failure.
    std::function<bool(const std::filesystem::path& target, const std::string& data)> write_file;
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
        rename;
};

// The operations on the real file system.
ExtensionFileOps real_extension_file_ops();

// "<local application data>/PlivetFL/extensions".
std::filesystem::path extensions_folder();

// Removes `path` and, when it is a real folder, everything inside it. A
// symbolic link (or junction) is removed itself and never followed.
void remove_tree(const std::filesystem::path& path);

// install_extension_bundle with the given file operations.
bool install_extension_bundle_with(const ExtensionFileOps& ops, const std::string& bundle,
                                   const std::string& signature, const std::string& id,
                                   std::string& error);
