// The "native." commands: the plug-in's state, its log, the loaded modules and
// the fault guard, answered without Python.
#include "python/native_commands.h"

#include <cstdio>

#include "core/bridge_status.h"
#include "core/instance_registry.h"
#include "core/job_queue.h"
#include "core/json_text.h"
#include "core/log.h"
#include "engine/fault_guard.h"
#include "engine/fl_session.h"
#include "engine/project_writer.h"
#include "platform/exports.h"
#include "platform/modules.h"
#include "plivetfl_version.h"

namespace {

std::string info_result() {
    return "{\"bridge\": " + json_quote(PLIVETFL_VERSION) + ", \"instances\": " + std::to_string(instance_registry().published_count.load()) +
           ", \"python\": " + json_quote(bridge_status_text()) + ", \"log_file\": " + json_quote(log_file_path()) +
           ", \"disabled_after_fault\": " + json_quote(disabled_labels_text()) + "}";
}

std::string modules_result(const std::string& filter) {
    std::vector<std::string> kept;
    for (const std::string& path : list_module_paths())
        if (filter.empty() || path.find(filter) != std::string::npos) kept.push_back(path);
    return json_string_array(kept);
}

std::string log_result() {
    uint64_t mark = 0;
    return json_string_array(log_lines_since(mark));
}

// Writes to an address that always faults: only ever run under the guard.
void guard_self_test(void*) {
    volatile uintptr_t address = 0x20;  // read at run time, so the compiler cannot see the fault coming
    *reinterpret_cast<volatile int*>(address) = 1;
}

std::string guard_test_result() {
    std::string error;
    bool ran = guarded_call("guard self-test", guard_self_test, nullptr, error);
    return std::string("{\"faulted\": ") + (ran ? "false" : "true") + ", \"error\": " + json_quote(error) + "}";
}

std::string native_find(const std::string& name) {
    std::string module;
    void* address = find_export(name, &module);
    if (!address) return "not found";
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return module.empty() ? std::string(text) : std::string(text) + " in " + module;
}

// The command's result JSON, or false for an unknown native command.
bool result_of(const std::string& name, const std::string& request, std::string& result) {
    if (name == "native.info") result = info_result();
    else if (name == "native.modules") result = modules_result(json_field(request, "filter"));
    else if (name == "native.log") result = log_result();
    else if (name == "native.guard_test") result = guard_test_result();
    else if (name == "native.project") result = json_quote(project_writer_text());
    else if (name == "native.internals") result = json_quote(engine_internals_text());
    else if (name == "native.find") result = json_quote(native_find(json_field(request, "name")));
    else return false;
    return true;
}

}  // namespace

bool run_native_command(const std::string& request, std::string& reply) {
    std::string name = json_field(request, "cmd");
    if (name.size() < 7 || name.compare(0, 7, "native.") != 0) return false;
    // The id comes back exactly as the client sent it; none gives null.
    std::string result;
    if (result_of(name, request, result)) reply = command_reply(request, true, result);
    else reply = command_reply(request, false, json_quote("unknown native command " + name));
    return true;
}
