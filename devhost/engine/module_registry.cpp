/*
 * Keeps one shared table of host-placed modules and hands it out through a C export as fixed-size
 * records. Registration flattens a module's strings into a record first, so the reader only copies
 * structs. All three entry points hold the same mutex.
 */
#include "devhost/engine/module_registry.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct HostModuleRegistry {
    std::mutex mutex;
    std::vector<HostModuleEntry> entries;
};

HostModuleRegistry& registry() {
    static HostModuleRegistry r;
    return r;
}

// Copies at most size - 1 bytes over zeroed memory, so a terminator remains: ten characters in a
// field of eight keep seven. size must be at least 1.
void copy_text(char* out, size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

HostModuleEntry entry_of(const HostModule& m) {
    HostModuleEntry e{};
    copy_text(e.name, sizeof e.name, m.name);
    copy_text(e.path, sizeof e.path, m.path);
    e.base = m.base;
    e.size = m.size;
    e.file_version_ms = m.file_version_ms;
    e.has_file_version = m.has_file_version ? 1 : 0;
    e.main_program = m.main_program ? 1 : 0;
    return e;
}

}  // namespace

void register_host_module(const HostModule& module) {
    HostModuleRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    HostModuleEntry e = entry_of(module);
    for (HostModuleEntry& old : r.entries) {
        // A main program replaces the earlier one whatever its name; other modules match by name
        // among themselves.
        bool same = module.main_program ? old.main_program != 0 : !old.main_program && module.name == old.name;
        if (same) {
            old = e;
            return;
        }
    }
    r.entries.push_back(e);
}

void unregister_host_module(const std::string& name) {
    HostModuleRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.entries, [&](const HostModuleEntry& e) { return name == e.name; });
}

// Returns the full count even when max is smaller, so a call with max 0 learns the size.
extern "C" __attribute__((visibility("default"))) size_t plivetfl_host_modules(HostModuleEntry* out, size_t max) {
    HostModuleRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.entries.size() && i < max; ++i) out[i] = r.entries[i];
    return r.entries.size();
}
