/*
 * Looks a name up in the loaded modules in list order and stops at the first that exports it, and
 * finds the file of this code's own module from the address of a function inside it.
 */
#include "platform/exports.h"

#include "platform/win32/module_list.h"
#include "platform/win32/wide_text.h"

void* find_export(const std::string& name, std::string* module_path) {
    for (HMODULE module : loaded_modules()) {
        FARPROC address = GetProcAddress(module, name.c_str());
        if (!address) continue;
        // A forwarded export lands in another module: name the one that holds it.
        if (module_path) {
            HMODULE holder = module_holding(reinterpret_cast<const void*>(address));
            module_path->assign(module_file_name(holder ? holder : module));
        }
        return reinterpret_cast<void*>(address);
    }
    return nullptr;
}

std::string own_module_path() { return module_file_name(module_holding(reinterpret_cast<const void*>(&own_module_path))); }
