// Until the native diagnostics are built, a "native." command is answered
// with an error instead of reaching the bridge.
#include "core/json_text.h"
#include "python/native_commands.h"

bool run_native_command(const std::string& request, std::string& reply) {
    if (json_field(request, "cmd").rfind("native.", 0) != 0) return false;
    reply = "{\"id\": null, \"ok\": false, \"error\": \"the native diagnostic commands are not available in this "
            "build yet\"}";
    return true;
}
