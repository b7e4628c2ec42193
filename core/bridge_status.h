// The state of the binding to FL's Python as the request path sees it.
#pragma once

#include <string>

// Read by the window's thread and native.info; written by the job runner.
std::string bridge_status_text();
void set_bridge_status_text(const std::string& text);

// FL's main thread only.
struct BindingState {
    bool bound = false;         // the bridge is ready: a binding succeeded
    std::string binding_error;  // the last session or binding error
};
BindingState& binding_state();
