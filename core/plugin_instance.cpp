/*
 * Implements the CLAP plug-in whose callbacks tie the host to the servers, the job queue, the
 * recorder and the window. create_plugin_instance fills the callback table; plugin_init registers
 * the instance and starts the servers, and plugin_destroy stops them with the last registered one.
 * Several instances can exist, but only the owner pumps jobs, feeds the recorder and sets the
 * sample rate and offline flag. Audio is copied from input to output unchanged.
 */
#include "core/plugin_instance.h"

#include <atomic>
#include <cstring>

#include "core/background_steps.h"
#include "core/host_state.h"
#include "core/http_server.h"
#include "core/job_queue.h"
#include "core/log.h"
#include "core/named_pipe.h"
#include "platform/modules.h"
#include "plivetfl_version.h"
#include "python/native_module.h"
#include "recorder/master_recorder.h"
#include "window/gui_extension.h"

namespace {

const char* const FEATURES[] = {"audio-effect", "utility", nullptr};
const char* const OWNER_GONE =
    "FL removed the PlivetFL MCP Bridge instance (project load?); try again in a moment";

std::atomic<uint8_t> module_pinned{0};

PluginInstance* instance_of(const clap_plugin_t* plugin) {
    return static_cast<PluginInstance*>(plugin->plugin_data);
}

// The flag is atomic because plugin_process reads it on the audio thread while other callbacks
// read it on the main thread.
bool is_owner(const clap_plugin_t* plugin) { return instance_of(plugin)->owner.load() != 0; }

// A failed pin is tried again at the next init; after a success the flag stays set.
void pin_module_once() {
    if (!module_pinned.load() && pin_own_module()) module_pinned.store(1);
}

// The two servers start independently, and a failure is only logged, so the plug-in still loads
// without them.
void start_servers() {
    std::string error;
    if (!pipe_server_start(pipe_line_handler, error)) log_line("pipe: " + error);
    if (http_server_start(MCP_PORT, handle_mcp_request, error))
        log_line("MCP endpoint http://127.0.0.1:" + std::to_string(MCP_PORT) + "/mcp");
    else
        log_line("mcp http: " + error);
}

bool plugin_init(const clap_plugin_t* plugin) {
    PluginInstance* self = instance_of(plugin);
    pin_module_once();
    bool owns = register_instance(self);
    const clap_host_t* host = self->host;
    std::string name = host && host->name ? host->name : "?";
    std::string version = host && host->version ? host->version : "";
    log_line("instance created in host '" + name + "' " + version + (owns ? " (owns pipe)" : ""));
    set_background_steps_runner(start_background_steps);
    start_servers();
    return true;
}

void plugin_destroy(const clap_plugin_t* plugin) {
    PluginInstance* self = instance_of(plugin);
    // An instance the host never initialised was never counted.
    if (self->registered) {
        UnregisterResult r = unregister_instance(self);
        if (r.was_owner) {
            // The recorder was fed and the queue pumped by this instance, so both are wound up
            // now; queued requests get OWNER_GONE instead of waiting for a pump.
            recorder_stop(nullptr, nullptr, nullptr);
            set_offline_render(false);
            fail_all_jobs(OWNER_GONE);
        }
        if (r.was_last) {
            http_server_stop();
            pipe_server_stop();
        }
    }
    close_window_of_host(self->host);
    // The clap_plugin_t sits inside the instance, so plugin itself is invalid after this line.
    delete self;
}

bool plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t, uint32_t) {
    if (is_owner(plugin)) set_sample_rate(rate);
    return true;
}

// Fills the deactivate, stop_processing and reset slots, where this plug-in has nothing to do.
void plugin_nothing(const clap_plugin_t*) {}
bool plugin_start_processing(const clap_plugin_t*) { return true; }

// -1 means the host gave no transport; otherwise 1 is playing and 0 is not playing.
int32_t transport_word(const clap_process_t* p) {
    if (!p->transport) return -1;
    return (p->transport->flags & CLAP_TRANSPORT_IS_PLAYING) ? 1 : 0;
}

clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* p) {
    if (p->audio_inputs_count == 0 || p->audio_outputs_count == 0 || !p->audio_inputs || !p->audio_outputs)
        return CLAP_PROCESS_CONTINUE;
    const clap_audio_buffer_t& in = p->audio_inputs[0];
    clap_audio_buffer_t& out = p->audio_outputs[0];
    uint32_t channels = in.channel_count < out.channel_count ? in.channel_count : out.channel_count;
    if (in.channel_count < out.channel_count && !in.data32) return CLAP_PROCESS_CONTINUE;
    if (in.data32 && out.data32) {
        for (uint32_t c = 0; c < channels; ++c) {
            // A host may process in place with one buffer for both sides; memcpy must not be given
            // overlapping memory, and there is nothing to copy then.
            if (in.data32[c] != out.data32[c])
                std::memcpy(out.data32[c], in.data32[c], sizeof(float) * p->frames_count);
        }
    }
    if (in.data32 && channels != 0 && is_owner(plugin))
        recorder_push(in.data32[0], channels >= 2 ? in.data32[1] : nullptr, p->frames_count, transport_word(p));
    return CLAP_PROCESS_CONTINUE;
}

uint32_t ports_count(const clap_plugin_t*, bool) { return 1; }

bool ports_get(const clap_plugin_t*, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    if (index != 0) return false;
    info->id = 0;
    std::memset(info->name, 0, sizeof info->name);
    std::strncpy(info->name, is_input ? "In" : "Out", sizeof info->name - 1);
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // Names port 0 of the other direction as the partner, which lets the host use one buffer for
    // both.
    info->in_place_pair = 0;
    return true;
}

// A stream may take fewer bytes than offered, so writing goes on from where it stopped; a result
// below 1 fails the save.
bool state_save(const clap_plugin_t*, const clap_ostream_t* stream) {
    uint64_t written = 0;
    while (written < sizeof STATE_MAGIC) {
        int64_t n = stream->write(stream, STATE_MAGIC + written, sizeof STATE_MAGIC - written);
        if (n < 1) return false;
        written += static_cast<uint64_t>(n);
    }
    return true;
}

// The saved bytes are read off and ignored, and loading succeeds whatever they hold.
bool state_load(const clap_plugin_t*, const clap_istream_t* stream) {
    char chunk[64];
    while (stream->read(stream, chunk, sizeof chunk) > 0) {
    }
    return true;
}

bool render_hard_realtime(const clap_plugin_t*) { return false; }

bool render_set(const clap_plugin_t* plugin, clap_plugin_render_mode mode) {
    // Other instances accept the mode too, but leave the shared flag alone.
    if (is_owner(plugin)) set_offline_render(mode == CLAP_RENDER_OFFLINE);
    return true;
}

const clap_plugin_audio_ports_t AUDIO_PORTS = {ports_count, ports_get};
const clap_plugin_state_t STATE = {state_save, state_load};
const clap_plugin_render_t RENDER = {render_hard_realtime, render_set};

const void* plugin_get_extension(const clap_plugin_t*, const char* id) {
    if (std::strcmp(id, CLAP_EXT_RENDER) == 0) return &RENDER;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &STATE;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &AUDIO_PORTS;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return install_gui_hooks(gui_command_hook, gui_poll_hook);
    return window_extension(id);
}

void plugin_on_main_thread(const clap_plugin_t* plugin) {
    if (is_owner(plugin)) pump_jobs();
}

}  // namespace

const char STATE_MAGIC[8] = {'P', 'F', 'L', 'B', 'R', 'I', '1', '\0'};

const clap_plugin_descriptor_t PLUGIN_DESCRIPTOR = {
    CLAP_VERSION_VALUE,
    "com.plivetfl.bridge",
    "PlivetFL MCP Bridge",
    "PlivetFL",
    "",
    "",
    "",
    PLIVETFL_VERSION,
    "Connects FL Studio to the PlivetFL MCP Bridge server. Passes audio through unchanged.",
    FEATURES,
};

// The returned instance is freed by plugin_destroy. The initialiser is positional and must follow
// clap_plugin_t's field order; its second entry is the plugin_data that instance_of reads back.
// Nothing is registered or started until plugin_init.
PluginInstance* create_plugin_instance(const clap_host_t* host) {
    auto* self = new PluginInstance;
    self->host = host;
    self->plugin = clap_plugin_t{
        &PLUGIN_DESCRIPTOR, self,           plugin_init,           plugin_destroy,
        plugin_activate,    plugin_nothing, plugin_start_processing, plugin_nothing,
        plugin_nothing,     plugin_process, plugin_get_extension,  plugin_on_main_thread,
    };
    return self;
}

// Stops the services without asking who is owner or how many instances are left, unlike
// plugin_destroy.
void stop_process_services() {
    http_server_stop();
    pipe_server_stop();
    recorder_stop(nullptr, nullptr, nullptr);
}
