// Loads the .clap and creates its instances as FL Studio would.
#include <cstdio>

#include "devhost/host.h"
#include "devhost/host_os.h"
#include "plivetfl_version.h"

namespace {

// The plug-in's factory is asked for this id, so it must match the one the plug-in declares.
constexpr const char* PLUGIN_ID = "com.plivetfl.bridge";

// create_instances stores the instance's own address in host_data, which leads back from the C
// record to the instance.
HostedInstance* hosted(const clap_host_t* h) { return static_cast<HostedInstance*>(h->host_data); }
// The wake-up is shared by all instances, so the callbacks find it here. Set before the library is
// opened, ahead of any call from the plug-in.
Host* the_host = nullptr;

const void* host_get_extension(const clap_host_t*, const char* id) { return gui_host_extension(id); }
// Restart requests are ignored, and process requests need no answer because the audio thread calls
// process block after block anyway.
void host_request_restart(const clap_host_t*) {}
void host_request_process(const clap_host_t*) {}

// CLAP lets a plug-in call this from any thread, so it only leaves a flag and wakes the main loop,
// which makes the on_main_thread call. The flag is set before the wake-up so that the woken loop
// finds it. Several requests before that turn end in one call.
void host_request_callback(const clap_host_t* h) {
    hosted(h)->callback_requested.store(true);
    {
        // Setting wake_pending under the mutex keeps the notification from falling between the
        // loop's check of it and the start of its wait.
        std::lock_guard<std::mutex> lock(the_host->wake_mutex);
        the_host->wake_pending.store(true);
    }
    the_host->wake.notify_one();
}

}  // namespace

bool load_plugin_library(Host& host, std::string& error) {
    the_host = &host;
    std::string why;
    host.library = open_plugin_library(host.options.plugin_path, why);
    if (!host.library) {
        error = "cannot load the plug-in: " + why;
        return false;
    }
    host.entry = static_cast<const clap_plugin_entry_t*>(plugin_library_symbol(host.library, "clap_entry"));
    // CLAP requires a successful init before the entry is asked for a factory.
    if (!host.entry || !host.entry->init(host.options.plugin_path.c_str())) {
        error = "the plug-in has no usable clap_entry";
        return false;
    }
    host.factory = static_cast<const clap_plugin_factory_t*>(host.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!host.factory) {
        error = "the plug-in has no plug-in factory";
        return false;
    }
    return true;
}

// Takes each instance through the order CLAP prescribes: create, init, activate, start processing.
// It joins the list only after that, so the list holds no half-made instance.
bool create_instances(Host& host, std::string& error) {
    for (int i = 0; i < host.options.instances; ++i) {
        auto inst = std::make_unique<HostedInstance>();
        // The plug-in keeps a pointer to this record. The instance lives on the heap, so its
        // address stays the same when the unique_ptr moves into the vector.
        inst->host = clap_host_t{CLAP_VERSION_VALUE, inst.get(), "plivetfl-host", "PlivetFL", "", PLIVETFL_VERSION,
                                 host_get_extension, host_request_restart, host_request_process,
                                 host_request_callback};
        inst->plugin = host.factory->create_plugin(host.factory, &inst->host, PLUGIN_ID);
        if (!inst->plugin || !inst->plugin->init(inst->plugin)) {
            error = "the plug-in refused to create an instance";
            return false;
        }
        const HostOptions& o = host.options;
        // Promises the plug-in blocks of 1 to block_frames frames, 512 by default; the audio
        // thread must stay within that.
        inst->plugin->activate(inst->plugin, o.sample_rate, 1, o.block_frames);
        inst->plugin->start_processing(inst->plugin);
        host.instances.push_back(std::move(inst));
    }
    return true;
}

// Undoes create_instances in reverse, after a window shown for an instance has been closed.
// Clearing the list makes live_plugin answer null until new instances are created.
void destroy_instances(Host& host) {
    if (host.closing_instances) host.closing_instances();
    for (auto& inst : host.instances) {
        inst->plugin->stop_processing(inst->plugin);
        inst->plugin->deactivate(inst->plugin);
        inst->plugin->destroy(inst->plugin);
    }
    host.instances.clear();
}

void unload_plugin_library(Host& host) {
    // Must follow destroy_instances, as deinit ends the use of everything the entry handed out.
    if (host.entry) host.entry->deinit();
    // The plug-in pins itself; closing our handle only drops our reference.
    if (host.library) close_plugin_library(host.library);
    host.library = nullptr;
}
