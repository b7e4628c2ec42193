// Until the fault guard is built, calls run unguarded: a fault still crashes.
#include "engine/fault_guard.h"

bool guarded_call(const std::string&, GuardedFn fn, void* ctx, std::string&) {
    fn(ctx);
    return true;
}

bool guard_python_call(GuardedFn fn, void* ctx, std::string&) {
    fn(ctx);
    return true;
}

std::string disabled_labels_text() { return ""; }
