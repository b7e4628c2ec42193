// The exported CLAP entry and the plug-in factory with its one descriptor.
#include <cstring>

#include "clap/clap_abi.h"
#include "core/plugin_instance.h"

namespace {

bool entry_init(const char*) { return true; }

void entry_deinit() { stop_process_services(); }

uint32_t factory_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &PLUGIN_DESCRIPTOR : nullptr;
}

// A host of another ABI (CLAP 0.x) would call us with structs of another shape.
const clap_plugin_t* factory_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (!host || !clap_version_is_compatible(host->clap_version)) return nullptr;
    if (!id || std::strcmp(id, PLUGIN_DESCRIPTOR.id) != 0) return nullptr;
    return &create_plugin_instance(host)->plugin;
}

const clap_plugin_factory_t FACTORY = {factory_count, factory_descriptor, factory_create};

const void* entry_get_factory(const char* id) {
    return id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &FACTORY : nullptr;
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_VALUE, entry_init, entry_deinit, entry_get_factory};
