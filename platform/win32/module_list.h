// The modules of this process in the system's load order, for the module and
// export lookups of the Windows back-end.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <vector>

inline std::vector<HMODULE> loaded_modules() {
    std::vector<HMODULE> modules(256);
    for (;;) {
        DWORD needed = 0;
        DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!EnumProcessModules(GetCurrentProcess(), modules.data(), bytes, &needed)) return {};
        if (needed <= bytes) {
            modules.resize(needed / sizeof(HMODULE));
            return modules;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
}

// The module whose image holds `address`, without taking a reference.
inline HMODULE module_holding(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}
