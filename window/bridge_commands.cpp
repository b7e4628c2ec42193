/*
 * Wraps each command in one JSON line for the hook; both status and detail requests use the same
 * function, quietly. The members text is inserted as it is, so callers must pass finished JSON.
 */
#include "window/bridge_commands.h"

#include "core/json_text.h"
#include "window/ui_state.h"

void send_bridge_command(const std::string& name, const std::string& members, bool quiet) {
    GuiProcessValues& g = gui_values();
    if (!g.command_hook) return;
    std::string line = "{\"cmd\": " + json_quote(name) + (quiet ? ", \"quiet\": true" : "") + ", \"args\": {" +
                       members + "}}";
    g.command_hook(line.c_str());
}

void request_separators_status() {
    // The time is stored even when no hook takes the command.
    ui_state().last_separators_request = ui_now();
    send_bridge_command("separators", "\"action\": \"status\"", true);
}

void request_genre_detail() {
    send_bridge_command("genres", "\"action\": \"detail\", \"id\": " + json_quote(ui_state().genre_id), true);
}
