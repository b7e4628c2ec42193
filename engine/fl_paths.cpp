/*
 * Collects FL's folders from the loaded engine module and the registry. Each lookup that fails
 * leaves an empty string or list, so fl_paths reports no errors and its caller has to expect empty
 * fields.
 */
#include "engine/fl_paths.h"

#include "engine/engine_scan.h"
#include "engine/fl_session.h"
#include "engine/fl_string.h"
#include "platform/modules.h"

namespace {

constexpr size_t VALUE_BYTES = 4096, NAME_CHARS = 257, MODULE_PATH_CHARS = 260;
const char* const SHARED_PATHS = "Software\\Image-Line\\Shared\\Paths";
const char* const MACHINE_SHARED_PATHS = "SOFTWARE\\Image-Line\\Shared\\Paths";

// Cuts at the last separator and drops it: "C:\FL\a.dll" gives "C:\FL", and a bare file name gives
// "".
std::string folder_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "" : path.substr(0, cut);
}

// The engine's file name as GetModuleFileNameW gives it: only when it fits its buffer.
std::string engine_folder() {
    ModuleInfo engine;
    if (!find_module(ENGINE_MODULE_NAME, engine)) return "";
    // Counted in UTF-16 units with one left for the terminator: a path of 259 units is used, one
    // of 260 gives "".
    return utf8_to_utf16(engine.path).size() < MODULE_PATH_CHARS ? folder_of(engine.path) : "";
}

std::vector<std::string> browser_folders(const std::string& key) {
    std::vector<std::string> out;
    for (const std::string& value : read_registry_strings(REGISTRY_CURRENT_USER, key)) {
        std::string folder = clean_browser_folder(value);
        if (!folder.empty()) out.push_back(folder);
    }
    return out;
}

}  // namespace

std::string read_registry_string(RegistryRoot root, const std::string& subkey, const std::string& value) {
    std::string text;
    return registry_get_string(root, subkey, value, VALUE_BYTES, text) == REGISTRY_OK ? text : "";
}

std::vector<std::string> read_registry_strings(RegistryRoot root, const std::string& subkey) {
    std::vector<std::string> out;
    RegistryKey key;
    if (registry_open_key(root, subkey, key) != REGISTRY_OK) return out;
    for (uint32_t index = 0;; ++index) {
        std::string name, data;
        uint32_t type = 0;
        long status = registry_enum_value(key, index, NAME_CHARS, VALUE_BYTES, name, type, data);
        // A value too long for the buffers is passed over; the folders after it still count.
        if (status == REGISTRY_MORE_DATA) continue;
        // The end of the list and a real error both stop here, and what was read so far is
        // returned.
        if (status != REGISTRY_OK) break;
        if (type == REGISTRY_SZ || type == REGISTRY_EXPAND_SZ) out.push_back(data);
    }
    registry_close_key(key);
    return out;
}

// The value "C:\Loops", with its quotes, comma and trailing space loses the quotes first, then the
// space and the comma, which leaves C:\Loops. Text without a slash or backslash is no path and
// gives "".
std::string clean_browser_folder(const std::string& value) {
    std::string text;
    for (char c : value)
        if (c != '"') text += c;
    while (!text.empty() && (text.back() == ',' || text.back() == ' ')) text.pop_back();
    return text.find_first_of("\\/") == std::string::npos ? "" : text;
}

// The install folder comes from the running engine when possible, then from the user's registry,
// then from the machine's; a later source is asked only while the field is empty.
FlPaths fl_paths() {
    FlPaths p;
    p.install = engine_folder();
    if (p.install.empty()) p.install = read_registry_string(REGISTRY_CURRENT_USER, SHARED_PATHS, "Install path");
    if (p.install.empty()) p.install = read_registry_string(REGISTRY_LOCAL_MACHINE, MACHINE_SHARED_PATHS, "Install path");
    p.shared_data = read_registry_string(REGISTRY_CURRENT_USER, SHARED_PATHS, "Shared data");
    // The browser's folders are stored per FL version, so the key is built from the host's version
    // number.
    const std::string fl_key = "Software\\Image-Line\\FL Studio " + std::to_string(fl_host_version());
    p.search_paths = browser_folders(fl_key + "\\Search paths");
    p.favorites = browser_folders(fl_key + "\\Favorite dirs");
    return p;
}
