#include "platform/exports.h"

#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace {

std::vector<std::string> loaded_module_paths() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &paths);
    return paths;
}

}  // namespace

void* find_export(const std::string& name, std::string* module_path) {
    for (const std::string& path : loaded_module_paths()) {
        // The main program has an empty name; dlopen(nullptr) stands for it.
        void* handle = dlopen(path.empty() ? nullptr : path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        void* address = dlsym(handle, name.c_str());
        dlclose(handle);
        if (!address) continue;
        // A handle's lookup also reaches the module's dependencies: name the
        // module that really holds the symbol.
        if (module_path) {
            Dl_info info{};
            module_path->assign(dladdr(address, &info) && info.dli_fname ? info.dli_fname : path);
        }
        return address;
    }
    return nullptr;
}

std::string own_module_path() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_module_path), &info) || !info.dli_fname) return "";
    return info.dli_fname;
}
