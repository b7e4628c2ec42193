/*
 * Builds one log line from a request, its reply and the elapsed time: the left half says what was
 * asked, the right half how it ended. Both pick fields out of the JSON text, and one_line shortens
 * long arguments and messages. A ping that took 3 ms reads "mcp ping -> ok (3 ms)".
 */
#include "core/activity_line.h"

#include "core/job_queue.h"
#include "core/json_text.h"

namespace {

std::string left_side(const std::string& request, uint8_t kind) {
    if (kind == JOB_KIND_COMMAND) return "cmd " + json_display_value(request, "cmd");
    std::string method = json_display_value(request, "method");
    if (method != "tools/call") return "mcp " + (method.empty() ? std::string("?") : method);
    std::string left = "mcp " + json_display_value(request, "name");
    std::string args = json_raw_value(request, "arguments");
    if (!args.empty() && args != "{}") left += " " + one_line(args, 160);
    return left;
}

std::string right_side(const std::string& request, const std::string& reply, uint8_t kind) {
    if (kind == JOB_KIND_MCP && reply.empty()) return "ok (notification)";
    std::string error = json_raw_value(reply, "error");
    // An MCP reply fails by carrying a non-null error; a command reply must also have "ok" false,
    // so an error field beside "ok": true is not reported.
    bool failed = !error.empty() && error != "null" &&
                  (kind != JOB_KIND_COMMAND || json_raw_value(reply, "ok") == "false");
    if (failed) {
        // The error may be an object with a message inside or a plain value.
        std::string message = error[0] == '{' ? json_display_value(error, "message")
                                              : json_display_value(reply, "error");
        return "ERROR " + one_line(message, 220);
    }
    std::string text = json_display_value(reply, "text");
    if (json_raw_value(reply, "isError") == "true") return "ERROR " + one_line(text, 220);
    if (kind == JOB_KIND_MCP && json_display_value(request, "method") == "tools/call" && !text.empty())
        return "ok: " + one_line(text, 120);
    return "ok";
}

}  // namespace

std::string activity_line(const std::string& request, const std::string& reply, uint8_t kind,
                          long long elapsed_ms) {
    return left_side(request, kind) + " -> " + right_side(request, reply, kind) + " (" +
           std::to_string(elapsed_ms) + " ms)";
}
