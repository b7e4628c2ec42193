/*
 * Answers questions about the modules of this process by name, by address, for the main program
 * and as a list of paths, from two sources: the list a host program exports and the system's own
 * loader. The single lookups ask the host's list first and turn to the system when no entry
 * matches; the path list puts the system's modules first. Host entries marked as the main program
 * are left out everywhere except in the lookup for the main program itself. Nothing is cached, so
 * the host's list is read again on each call.
 */
#include "platform/modules.h"

#include <algorithm>
#include <cwctype>

#include "platform/host_modules.h"
#include "platform/win32/module_list.h"
#include "platform/win32/wide_text.h"

namespace {

// Keeps what follows the last separator: in C:\a\b.dll that is index 4, so the name starts at 5
// and is b.dll. A path without a separator is returned whole.
std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_name(const std::string& a, const std::string& b) {
    std::wstring wa = wide_of(a), wb = wide_of(b);
    // The ordinal comparison with TRUE ignores case without regard to the user's locale, as module
    // names need.
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

// Modules a host program placed in memory itself, from its exported list.
std::vector<HostModuleEntry> host_modules() {
    // The null name means the program that started the process, not the module holding this code.
    // If it exports no such symbol, read_host_modules is given a null function.
    return read_host_modules(reinterpret_cast<HostModulesFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), HOST_MODULES_SYMBOL))));
}

// The fixed part of the file's version resource.
bool file_version_of(const std::wstring& path, uint32_t& version_ms) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof *fixed)
        return false;
    // `fixed` points into `data`, so the number is copied out before the buffer goes. The high
    // word is the major part and the low word the minor: 0x00140001 is 20.1.
    version_ms = fixed->dwFileVersionMS;
    return true;
}

ModuleInfo info_of(HMODULE module) {
    ModuleInfo m;
    m.path = module_file_name(module);
    m.name = file_name_of(m.path);
    MODULEINFO image{};
    if (GetModuleInformation(GetCurrentProcess(), module, &image, sizeof image)) {
        m.base = reinterpret_cast<uintptr_t>(image.lpBaseOfDll);
        m.size = image.SizeOfImage;
    }
    m.has_file_version = file_version_of(wide_of(m.path), m.file_version_ms);
    return m;
}

}  // namespace

bool pin_own_module() {
    // With the FROM_ADDRESS flag the name argument is taken as an address, here this function's
    // own, so the module is found whatever its file is called.
    HMODULE module = nullptr;
    // A pinned module stays loaded until the process ends, whatever FreeLibrary calls follow.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&pin_own_module), &module) != 0;
}

bool find_module(const std::string& name, ModuleInfo& out) {
    auto named = [&](const HostModuleEntry& e) { return !e.main_program && same_name(e.name, name); };
    if (find_host_module(host_modules(), named, out)) return true;
    HMODULE module = GetModuleHandleW(wide_of(name).c_str());
    if (!module) return false;
    out = info_of(module);
    return true;
}

bool module_at_address(uintptr_t address, ModuleInfo& out) {
    auto holding = [&](const HostModuleEntry& e) {
        // Subtracting after the lower bound check avoids an overflow of base + size. With base
        // 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not.
        return !e.main_program && address >= e.base && address - e.base < e.size;
    };
    if (find_host_module(host_modules(), holding, out)) return true;
    HMODULE module = module_holding(reinterpret_cast<const void*>(address));
    if (!module) return false;
    out = info_of(module);
    return true;
}

bool main_program_module(ModuleInfo& out) {
    if (find_host_module(host_modules(), [](const HostModuleEntry& e) { return e.main_program != 0; }, out))
        return true;
    HMODULE program = GetModuleHandleW(nullptr);
    if (!program) return false;
    out = info_of(program);
    return true;
}

std::vector<std::string> list_module_paths() {
    std::vector<std::string> paths;
    for (HMODULE module : loaded_modules()) paths.push_back(module_file_name(module));
    for (const HostModuleEntry& e : host_modules())
        if (!e.main_program) paths.push_back(e.path);
    // module_file_name gives an empty text when the system cannot name a module; such entries are
    // dropped here.
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
    return paths;
}
