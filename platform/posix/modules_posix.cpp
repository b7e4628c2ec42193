#include "platform/modules.h"

#include <dlfcn.h>

bool pin_own_module() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&pin_own_module), &info) || !info.dli_fname) return false;
    // A reference taken with RTLD_NODELETE is never dropped: the module stays until exit.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
