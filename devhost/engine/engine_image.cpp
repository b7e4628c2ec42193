/*
 * Builds the simulated engine module and keeps the current image, with its version, in one static
 * object that the address, base and size getters read. A build fills a separate ImageBuilder,
 * which replaces the shared image only once it is finished. The result is then registered as a
 * host module, and the content living outside the image is started last.
 */
#include "devhost/engine/engine_image.h"

#include <chrono>
#include <cstring>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/module_registry.h"
#include "devhost/host_os.h"

namespace {

constexpr const char* ENGINE_FILE_NAME = "FLEngine_x64.dll";

struct SimulatedEngine {
    ImageBuilder image;
    int version = 25;
};

SimulatedEngine& simulated_engine() {
    static SimulatedEngine engine;
    return engine;
}

std::string engine_path() { return host_program_folder() + ENGINE_FILE_NAME; }

void register_engine() {
    SimulatedEngine& e = simulated_engine();
    HostModule m;
    m.name = ENGINE_FILE_NAME;
    m.path = engine_path();
    m.base = reinterpret_cast<uintptr_t>(e.image.base);
    m.size = e.image.size;
    m.has_file_version = e.version > 0;
    // The major version goes in the high 16 bits, so 25 becomes 0x00190000. Zero or a negative
    // version registers the module as having none.
    m.file_version_ms = e.version > 0 ? static_cast<uint32_t>(e.version) << 16 : 0;
    register_host_module(m);
}

void place_engine_content(ImageBuilder& b, const EngineImageOptions& options) {
    place_python_routines(b);
    place_session_routines(b, options);
    place_string_routines(b);
    place_project_routines(b);
    place_playlist_routines(b, options);
    place_channel_routines(b, options);
    place_mixer_routines(b, options);
    place_piano_roll_routines(b, options);
    place_rack_filter_routines(b, options);
    place_automation_routines(b, options);
    place_plugin_state_routines(b);
    place_export_routines(b, options);
    if (options.extra) options.extra(b);
}

// The objects that live outside the image, once its labels are final.
void start_engine_content(const EngineImageOptions& options) {
    start_playlist_routines(options);
    start_channel_routines();
    start_mixer_routines();
    start_piano_roll_routines();
    start_rack_filter_routines();
    start_automation_routines();
}

}  // namespace

bool engine_layout_2026(const EngineImageOptions& options) {
    // Both spellings of the major version count: 26 and 2026 give true, while 25 and anything from
    // 27 to 2025 give false.
    return options.version == 26 || options.version >= 2026;
}

bool build_engine_image(const EngineImageOptions& options, std::string& error) {
    // Work happens on a local builder, so a failed begin or finish returns with the earlier image
    // and version still in place.
    ImageBuilder b;
    if (!image_begin(b, error, options.padding)) return false;
    place_engine_content(b, options);
    if (!image_finish(b, error)) return false;
    SimulatedEngine& e = simulated_engine();
    e.image = std::move(b);
    e.version = options.version;
    // Registration reads base, size and version from the shared object, so both assignments above
    // must come first.
    register_engine();
    start_engine_content(options);
    return true;
}

uintptr_t engine_image_address(const std::string& label) { return image_address(simulated_engine().image, label); }

uintptr_t engine_image_base() { return reinterpret_cast<uintptr_t>(simulated_engine().image.base); }

size_t engine_image_size() { return simulated_engine().image.size; }

void engine_image_set_version(int major) {
    simulated_engine().version = major;
    // Before the first build there is no base to register, so the version is only stored, and the
    // build then overwrites it with its own option.
    if (simulated_engine().image.base) register_engine();
}

uint32_t engine_steady_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days. Unsigned
    // differences survive that: 5 minus 4294967290 gives 11.
    return static_cast<uint32_t>(ms.count());
}
