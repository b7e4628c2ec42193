// FL's major version from the version resources, and the internals line.
#include <cstdio>

#include "engine/engine_scan.h"
#include "engine/fl_session.h"
#include "engine/fl_session_state.h"
#include "platform/modules.h"

namespace {

int major_of(const ModuleInfo& module) { return static_cast<int>(module.file_version_ms >> 16); }

}  // namespace

FlSessionState& fl_session_state() {
    static FlSessionState state;
    return state;
}

int fl_engine_version() {
    FlSessionState& st = fl_session_state();
    std::lock_guard<std::mutex> lock(st.version_mutex);
    if (st.fl_version >= 0) return st.fl_version;
    // Stored before the search, so a missing module or version is remembered as 0 and not looked
    // for again until the lookups are forgotten.
    st.fl_version = 0;
    ModuleInfo engine;
    if (find_module(ENGINE_MODULE_NAME, engine) && engine.has_file_version) {
        int major = major_of(engine);
        // A year-style major loses its century: 2025 becomes 25, while 25 stays 25.
        st.fl_version = major >= 2000 ? major - 2000 : major;
    }
    return st.fl_version;
}

int fl_host_version() {
    ModuleInfo program;
    // Read anew at each call, unlike the engine's version; 2025 and 25 both give 25.
    if (main_program_module(program) && program.has_file_version) return major_of(program) % 100;
    return fl_engine_version();
}

// Reports only what earlier lookups stored and starts no search itself, so +0x0 can also mean "not
// searched yet". It calls fl_engine_version, which takes the version mutex, so a caller must not
// hold that mutex.
std::string engine_internals_text() {
    EngineImage image;
    engine_image(image);
    FlSessionState& st = fl_session_state();
    auto offset = [&](uintptr_t address) {
        return static_cast<unsigned long long>(address && address >= image.base ? address - image.base : 0);
    };
    char line[512];
    std::snprintf(line, sizeof line,
                  "engine=%p size=0x%zx fl=%d mcp_server_getter=+0x%llx ilmcp_methods=+0x%llx "
                  "script_session_ctor=+0x%llx own_session=%p",
                  reinterpret_cast<void*>(image.base), image.size, fl_engine_version(), offset(st.mcp_getter), 0ULL,
                  offset(st.script_class.constructor), reinterpret_cast<void*>(st.own_session));
    return line;
}

void forget_fl_session_lookups() {
    FlSessionState& st = fl_session_state();
    st.getter_searched = false;
    st.mcp_getter = 0;
    st.class_searched = false;
    st.script_class = {};
    st.own_session = 0;
    // Only the version is shared between threads; the fields above rely on being touched from FL's
    // main thread alone.
    std::lock_guard<std::mutex> lock(st.version_mutex);
    st.fl_version = -1;
}
