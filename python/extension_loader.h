// The installed extensions: the folders of "<user folder>/extensions" that
// can be loaded, and each one's "extension.py" executed as a Python module.
#pragma once

#include <string>
#include <vector>

struct ExtensionFolder {
    std::string id;        // the folder name
    std::string folder;    // full UTF-8 path
    std::string manifest;  // "manifest.json", whole
    std::string source;    // "extension.py", whole
    std::string source_path;
    std::string module_name;  // "plivetfl_ext_" + the id with "-" as "_"
};

// The loadable folders of `root` in name order. A folder whose id breaks the
// id rule, or whose two files do not both open, is left out.
std::vector<ExtensionFolder> extension_folders(const std::string& root);
