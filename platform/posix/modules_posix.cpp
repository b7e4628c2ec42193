/*
 * Finds modules by name, by address or as the main program, from two sources: the list a host
 * exports and the ELF objects the dynamic loader knows. The three lookups ask the host's list
 * first, fetched anew each time, and then walk the loaded objects, with a PhdrSearch carrying the
 * question into the C callback and the answer out. list_module_paths joins both sources instead.
 * pin_own_module stands apart and keeps this library loaded.
 */
#include "platform/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/host_modules.h"

namespace {

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string own_program_path() {
    char buf[PATH_MAX];
    // readlink writes no NUL, so the text is cut by the returned length; a failure gives an empty
    // path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<HostModuleEntry> host_modules() {
    // dlsym gives null when the process exports no such symbol, and read_host_modules is then
    // handed a null function.
    return read_host_modules(reinterpret_cast<HostModulesFn>(::dlsym(RTLD_DEFAULT, HOST_MODULES_SYMBOL)));
}

// One loaded ELF object as a module: its lowest and highest loaded address.
ModuleInfo from_phdr(const dl_phdr_info* info) {
    // The bounds start reversed, so an object without a PT_LOAD segment ends with high below low
    // and gets no base or size.
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // p_vaddr is relative to the load address. Segments at 0 (size 0x1000) and 0x3000 (size
        // 0x800) give a size of 0x3800, gap included.
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < low) low = start;
        if (start + ph.p_memsz > high) high = start + ph.p_memsz;
    }
    ModuleInfo m;
    // The loader lists the main program under an empty name, so its path comes from /proc.
    m.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : own_program_path();
    m.name = file_name_of(m.path);
    if (high > low) {
        m.base = low;
        m.size = high - low;
    }
    return m;
}

struct PhdrSearch {
    const std::string* name = nullptr;  // by name, or else by address
    uintptr_t address = 0;
    bool found = false;
    ModuleInfo result;
};

int visit_phdr(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<PhdrSearch*>(data);
    ModuleInfo m = from_phdr(info);
    if (m.size == 0) return 0;
    // Names match without regard to case. For an address, the lower bound is tested first so that
    // the subtraction cannot wrap.
    bool hit = search->name ? ::strcasecmp(m.name.c_str(), search->name->c_str()) == 0
                            : search->address >= m.base && search->address - m.base < m.size;
    if (!hit) return 0;
    search->result = m;
    search->found = true;
    // A nonzero return stops dl_iterate_phdr, so the first match wins.
    return 1;
}

bool search_loaded(PhdrSearch& search, ModuleInfo& out) {
    ::dl_iterate_phdr(visit_phdr, &search);
    if (search.found) out = search.result;
    return search.found;
}

}  // namespace

// Looks up the library by the address of this function, so it works under any file name.
// RTLD_NOLOAD makes dlopen take the copy already loaded instead of loading one.
bool pin_own_module() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&pin_own_module), &info) || !info.dli_fname) return false;
    // A reference taken with RTLD_NODELETE is never dropped: the module stays until exit.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool find_module(const std::string& name, ModuleInfo& out) {
    // The host's main program is skipped here; main_program_module answers for that entry.
    auto named = [&](const HostModuleEntry& e) { return !e.main_program && ::strcasecmp(e.name, name.c_str()) == 0; };
    if (find_host_module(host_modules(), named, out)) return true;
    PhdrSearch search;
    search.name = &name;
    return search_loaded(search, out);
}

bool module_at_address(uintptr_t address, ModuleInfo& out) {
    auto holding = [&](const HostModuleEntry& e) {
        return !e.main_program && address >= e.base && address - e.base < e.size;
    };
    if (find_host_module(host_modules(), holding, out)) return true;
    PhdrSearch search;
    search.address = address;
    return search_loaded(search, out);
}

bool main_program_module(ModuleInfo& out) {
    if (find_host_module(host_modules(), [](const HostModuleEntry& e) { return e.main_program != 0; }, out))
        return true;
    // Without a host entry, the running executable is the main program. Its path and name alone
    // are enough for true; base and size are added when the loader's list has an object of that
    // name.
    std::string path = own_program_path();
    if (path.empty()) return false;
    out = ModuleInfo{};
    out.path = path;
    out.name = file_name_of(path);
    PhdrSearch search;
    search.name = &out.name;
    ModuleInfo loaded;
    if (search_loaded(search, loaded)) out = loaded;
    return true;
}

std::vector<std::string> list_module_paths() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* out = static_cast<std::vector<std::string>*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            out->push_back(name.empty() ? own_program_path() : name);
            return 0;
        },
        &paths);
    // The host's modules follow the loader's. Nothing is merged, so a path known to both appears
    // twice.
    for (const HostModuleEntry& e : host_modules())
        if (!e.main_program) paths.push_back(e.path);
    // Empty paths come from a failed readlink or from a host entry without one.
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
    return paths;
}
