// Runs one job on FL's main thread: native commands first, then FL's Python
// through the bridge, binding it lazily.
#include <chrono>

#include "core/activity_line.h"
#include "core/bridge_status.h"
#include "core/job_queue.h"
#include "core/job_runner.h"
#include "core/json_text.h"
#include "core/log.h"
#include "engine/fl_session.h"
#include "python/bridge_calls.h"
#include "python/native_commands.h"
#include "python/python_binding.h"

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A command with "quiet": true stays out of the log only when its reply contains the exact text
// "ok": true, so a quiet command that fails is still logged. MCP jobs ignore the flag.
void log_activity(const Job& job, const std::string& reply, Clock::time_point t0) {
    bool quiet = job.kind == JOB_KIND_COMMAND && json_field(job.request, "quiet") == "true";
    if (quiet && reply.find("\"ok\": true") != std::string::npos) return;
    log_line(activity_line(job.request, reply, job.kind, elapsed_ms(t0)));
}

// Finds FL's session and binds it; updates the status text when something changed.
bool bind_session() {
    BindingState& state = binding_state();
    bool own = false;
    FlPythonSession session = get_fl_python_session(state.binding_error, own);
    set_own_session(own);
    bool ok = false;
    std::string note;
    if (session) {
        // Until a bind has succeeded the session is bound from scratch; afterwards it is only
        // rechecked.
        ok = state.bound ? recheck_python(session, note, state.binding_error)
                         : bind_python(session, note, state.binding_error);
    }
    // A recheck that succeeds with an empty note changes nothing here, so routine jobs neither
    // rewrite the status text nor add a log line.
    if (!state.bound || !ok || !note.empty()) {
        std::string status;
        if (!ok) status = "unavailable: " + state.binding_error;
        else if (own) status = "ready in PlivetFL's FL script session (no FL MCP session in this FL version); " + note;
        else status = "ready in FL's MCP session; " + note;
        set_bridge_status_text(status);
        log_line("python: " + status + " [" + engine_internals_text() + "]");
    }
    // Success is remembered across jobs. A failed recheck does not clear the flag here; run_job
    // does that for MCP jobs.
    state.bound = state.bound || ok;
    return ok;
}

bool is_reload(const Job& job) {
    if (job.kind == JOB_KIND_MCP)
        return json_field(job.request, "method") == "tools/call" && json_field(job.request, "name") == "fl_reload";
    return json_field(job.request, "cmd") == "reload";
}

std::string reload_reply(const Job& job) {
    std::string status, error;
    bool ok = reload_bridge(status, error);
    std::string text = ok ? status : error;
    log_line("reload: " + text);
    if (job.kind == JOB_KIND_COMMAND) return command_reply(job.request, ok, json_quote(text));
    std::string id = request_id_json(job.request);
    // A failed reload is still a JSON-RPC result, marked with isError, not a JSON-RPC error.
    return "{\"jsonrpc\": \"2.0\", \"id\": " + (id.empty() ? std::string("\"\"") : id) +
           ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": " + json_quote(text) + "}]" +
           (ok ? "" : ", \"isError\": true") + "}}";
}

std::string mcp_reply(const Job& job) {
    BindingState& state = binding_state();
    std::string reply;
    if (state.bound) {
        std::string fault = bridge_fault_message();
        // A fault reported by the bridge answers the request at once, without calling
        // call_mcp_handle.
        if (!fault.empty()) return tool_error_reply(job, fault);
        reply = call_mcp_handle(job.request);
    } else {
        std::string id = request_id_json(job.request);
        // A request without an id is a JSON-RPC notification, which takes no response, so the
        // reply stays empty.
        if (id.empty()) return "";
        reply = "{\"jsonrpc\": \"2.0\", \"id\": " + id + ", \"error\": {\"code\": -32000, \"message\": " +
                json_quote("FL Python unavailable: " + state.binding_error) + "}}";
    }
    // A bridge call that failed outright comes back as a command error; its
    // whole message becomes the tool error.
    if (reply.size() >= 12 && reply.compare(0, 12, "{\"ok\": false") == 0)
        return tool_error_reply(job, json_decode_string(json_raw_value(reply, "error")));
    return reply;
}

}  // namespace

// Each path through here ends in exactly one finish_job, which wakes the thread waiting for the
// reply; a new early return must do the same or the waiter sits until its timeout.
void run_job(Job& job) {
    Clock::time_point t0 = Clock::now();
    std::string reply;
    // Native commands come before bind_session, so they are answered even when Python is
    // unavailable.
    if (job.kind == JOB_KIND_COMMAND && run_native_command(job.request, reply)) {
        log_activity(job, reply, t0);
        finish_job(job, reply);
        return;
    }
    bool ok = bind_session();
    BindingState& state = binding_state();
    if (!ok) {
        if (job.kind == JOB_KIND_COMMAND) {
            reply = "{\"ok\": false, \"error\": " + json_quote("python unavailable: " + state.binding_error) + "}";
            log_activity(job, reply, t0);
            finish_job(job, reply);
            return;
        }
        // An MCP job goes on with bound cleared: mcp_reply then writes the unavailable error
        // instead of calling the bridge, and the next job that reaches bind_session does a full
        // bind.
        state.bound = false;
    }
    if (state.bound && is_reload(job)) {
        finish_job(job, reload_reply(job));
        return;
    }
    reply = job.kind == JOB_KIND_MCP ? mcp_reply(job) : call_dispatch(job.request);
    log_activity(job, reply, t0);
    finish_job(job, reply);
}
