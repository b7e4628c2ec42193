// One CLAP plug-in instance and the plug-in's descriptor.
#pragma once

#include "clap/clap_abi.h"
#include "core/instance_registry.h"

extern const clap_plugin_descriptor_t PLUGIN_DESCRIPTOR;
extern const char STATE_MAGIC[8];

// Allocates and fills an instance; touches no global.
PluginInstance* create_plugin_instance(const clap_host_t* host);

// Entry deinit: the servers and the recorder stop, whatever instances remain.
void stop_process_services();
