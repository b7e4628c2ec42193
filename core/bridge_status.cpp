/*
 * Keeps two process-wide states, each built on first use: a status text guarded by a mutex and
 * returned as a copy, and a binding state handed out by reference without a lock.
 */
#include "core/bridge_status.h"

#include <mutex>

namespace {

struct StatusText {
    std::mutex mutex;
    std::string text = "not started";
};

StatusText& status_text() {
    static StatusText s;
    return s;
}

}  // namespace

std::string bridge_status_text() {
    StatusText& s = status_text();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.text;
}

void set_bridge_status_text(const std::string& text) {
    StatusText& s = status_text();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.text = text;
}

BindingState& binding_state() {
    static BindingState state;
    return state;
}
