// Every call into FL's engine runs under a label: a hardware fault inside it
// is caught, logged and disables that label for the rest of the process; FL's
// own exceptions fail only the one call.
#pragma once

#include <cstdint>
#include <string>

// Unpacks FL's arguments from its context, calls FL and stores the results there.
using GuardedFn = void (*)(void* context);

constexpr uint32_t FL_EXCEPTION_CODE = 0x0EEDFADE;
constexpr uint32_t NATIVE_EXCEPTION_CODE = 0xE06D7363;

bool guarded_call(const std::string& label, GuardedFn fn, void* context, std::string& error);

// The last-resort guard around a call of the bridge in FL's Python: it
// catches, logs and reports, and restores and disables nothing.
bool guard_python_call(GuardedFn fn, void* context, std::string& error);

// 0 when fn returned, 1 after a hardware fault restored the captured
// context, 2 when the exception filter took the exception.
int guard_arm_and_call(GuardedFn fn, void* context);
// 0 when fn returned, 2 when the exception filter took the exception.
int guard_seh_call(GuardedFn fn, void* context);

// The exception that the filter last recorded on this thread.
std::string describe_guard_exception();

// The module that holds the address and the offset in it, "?+0x<address>" outside every module.
std::string module_offset_text(uintptr_t address);

// The disabled labels in order, joined with ", ".
std::string disabled_labels_text();

bool is_hardware_fault_code(uint32_t code);

// Forgets the disabled labels, as a new load of the plug-in module does.
void forget_disabled_labels();
