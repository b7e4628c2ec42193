// Every call into FL's engine, and every bridge call, runs under the fault guard.
#pragma once

#include <string>

using GuardedFn = void (*)(void* ctx);

bool guarded_call(const std::string& label, GuardedFn fn, void* ctx, std::string& error);
bool guard_python_call(GuardedFn fn, void* ctx, std::string& error);
std::string disabled_labels_text();
