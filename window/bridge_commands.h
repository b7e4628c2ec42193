// Window commands: one-line JSON without an id, queued through the command hook.
#pragma once

#include <string>

// {"cmd": name[, "quiet": true], "args": {members}}; nothing without a hook.
void send_bridge_command(const std::string& name, const std::string& members, bool quiet);
// Remembers when it asked (the timer repeats it on some pages).
void request_separators_status();
void request_genre_detail();
