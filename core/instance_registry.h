// The plug-in instances FL created, and which one serves requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "clap/clap_abi.h"

struct PluginInstance {
    clap_plugin_t plugin{};
    const clap_host_t* host = nullptr;
    std::atomic<uint8_t> owner{0};
    bool registered = false;  // init ran and put it in the registry
};

struct InstanceRegistry {
    std::mutex mutex;  // always taken before the job-queue mutex
    std::vector<PluginInstance*> instances;
    int32_t count = 0;
    std::atomic<int32_t> published_count{0};  // for readers that do not take the mutex
    const clap_host_t* owner_host = nullptr;
};

InstanceRegistry& instance_registry();

// Adds the instance; returns true when it became the owner.
bool register_instance(PluginInstance* instance);

struct UnregisterResult {
    bool was_owner = false;
    bool was_last = false;
};
UnregisterResult unregister_instance(PluginInstance* instance);
