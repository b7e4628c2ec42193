/*
 * Tracks the registered instances and keeps one of them as owner, whose host is the one woken for
 * queued jobs. The first instance to register takes the role, and when the owner leaves it passes
 * to the oldest one remaining. The owner flag and owner_host change together under the registry
 * mutex.
 */
#include "core/instance_registry.h"

#include <algorithm>

InstanceRegistry& instance_registry() {
    static InstanceRegistry registry;
    return registry;
}

bool register_instance(PluginInstance* instance) {
    InstanceRegistry& r = instance_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.instances.push_back(instance);
    r.count++;
    r.published_count.store(r.count);
    instance->registered = true;
    if (r.owner_host) return false;
    r.owner_host = instance->host;
    instance->owner.store(1);
    return true;
}

UnregisterResult unregister_instance(PluginInstance* instance) {
    UnregisterResult result;
    result.was_owner = instance->owner.load() != 0;
    InstanceRegistry& r = instance_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    int32_t before = r.count;
    r.count--;
    r.published_count.store(r.count);
    result.was_last = before == 1;
    auto it = std::find(r.instances.begin(), r.instances.end(), instance);
    if (it != r.instances.end()) r.instances.erase(it);
    instance->registered = false;
    if (result.was_owner) {
        instance->owner.store(0);
        r.owner_host = nullptr;
        // With no instance left owner_host stays null, and submit_job then answers with an error
        // instead of queueing.
        if (!r.instances.empty()) {
            PluginInstance* next = r.instances.front();
            next->owner.store(1);
            r.owner_host = next->host;
        }
    }
    return result;
}
