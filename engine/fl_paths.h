// FL Studio's folders from outside its Python API: the install folder, the
// shared data folder, the browser's search paths and favourite folders.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

struct FlPaths {
    std::string install;
    std::string shared_data;
    std::vector<std::string> search_paths;
    std::vector<std::string> favorites;
};

// A REG_SZ or REG_EXPAND_SZ value's text; "" on any error.
std::string read_registry_string(RegistryRoot root, const std::string& subkey, const std::string& value);
// The string values of a key in enumeration order; a value too long for the buffers is skipped.
std::vector<std::string> read_registry_strings(RegistryRoot root, const std::string& subkey);
// A browser folder as FL stores it, cleaned of quotes and a trailing ", "; "" when it is no path.
std::string clean_browser_folder(const std::string& value);

FlPaths fl_paths();
