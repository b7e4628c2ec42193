// Finding FL's routines, variables and texts in FLEngine_x64.dll's image in
// memory, and the probes made before any pointer of FL's is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* ENGINE_MODULE_NAME = "FLEngine_x64.dll";

// Base and size of the engine's image in this process.
struct EngineImage {
    uintptr_t base = 0;
    size_t size = 0;
};

// Entries 0..255 must match; a negative entry (-1) matches any byte.
using BytePattern = const int16_t*;

// Looks the engine up now; false when it is not loaded.
bool engine_image(EngineImage& out);
bool in_engine_image(const EngineImage& image, uintptr_t address, size_t length);

// Whole-image scans: a pattern that starts with a wildcard, or is empty, finds nothing.
size_t scan_count(BytePattern pattern, size_t n, uintptr_t& first, size_t limit);
uintptr_t scan_first(BytePattern pattern, size_t n);
uintptr_t scan_unique(BytePattern pattern, size_t n);
std::vector<uintptr_t> scan_all(BytePattern pattern, size_t n, size_t max);

uintptr_t scan_in_range(uintptr_t start, size_t size, BytePattern pattern, size_t n);
uintptr_t scan_backward(uintptr_t address, BytePattern pattern, size_t n, size_t distance);

// Instructions that take the address of FL's UTF-16 text.
uintptr_t scan_wide_ref(const std::u16string& text);
std::vector<uintptr_t> scan_wide_refs(const std::u16string& text);

bool code_calls_into(uintptr_t code, size_t length, uintptr_t target, size_t span);
bool pointer_stored_in_engine(uintptr_t value);

// The one PyModuleDef of FL's embedded Python named `name`, or 0.
uintptr_t find_module_def(const std::string& name);
// The instruction that takes the address of "Could not initialize Python.";
// `routine`, when given, receives the routine called just before it.
uintptr_t find_python_init_site(uintptr_t* routine = nullptr);

bool engine_readable(uintptr_t address, size_t length);
bool is_readable_range(uintptr_t address, size_t length);
bool guard_readable(uintptr_t address, size_t length);
bool is_user_readable(uintptr_t address, size_t length);
bool is_executable_address(uintptr_t address);

std::string fl_object_class_name(uintptr_t object);
// The same read with the probe the caller needs.
std::string fl_object_class_name_probed(uintptr_t object, bool (*readable)(uintptr_t, size_t));

// Little-endian reads of memory the caller has probed.
uint64_t read_u64(uintptr_t address);
int32_t read_i32(uintptr_t address);
// The target of a relative call at `call` (byte E8, then rel32).
uintptr_t call_target(uintptr_t call);
// The target of an operand whose disp32 stands at `disp` in an instruction ending at `end`.
uintptr_t rip_target(uintptr_t disp, uintptr_t end);
