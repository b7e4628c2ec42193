// The action dispatcher: what a click or Enter on a region's action does.
#pragma once

#include <string>

// Runs the action's row of the table; unknown actions only repaint.
void dispatch_action(const std::string& action);

// "separators" reference for an audio file, with the Recreate page's options.
void send_reference_request(const std::string& path);
