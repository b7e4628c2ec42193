// What the development host and its simulated engine need of the operating
// system, behind one seam: posix/ and win32/ implement it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/critical_section.h"
#include "platform/fault.h"

// Calls on_stop once a stop is asked for (SIGINT/SIGTERM, Ctrl-C/Ctrl-Break/close).
void install_stop_handler(void (*on_stop)());

// Calls on_dump when the window's dump is asked for (SIGUSR1 on POSIX; Windows
// has no such signal and never calls it).
void install_dump_handler(void (*on_dump)());

// The folder of the running program, ending in the path separator.
std::string host_program_folder();

void* open_plugin_library(const std::string& path, std::string& error);
void* plugin_library_symbol(void* library, const char* name);
void close_plugin_library(void* library);

enum class PageAccess { read, read_write, read_execute };

// Read-write memory of `size` bytes at an address aligned to `align`; null on failure.
void* allocate_image_pages(size_t size, size_t align);
void protect_image_pages(void* address, size_t size, PageAccess access);

// Runs the messages of the main thread's queue (its thread timers among them).
void pump_host_messages();

// Text from one encoding to another ("UTF-8", "UTF-16LE"); what cannot be
// converted ends it.
std::string convert_text_encoding(const char* to, const char* from, const char* bytes, size_t n);

// Raises a software exception on this thread as the platform does (FL's
// engine raises its own this way). Returns only when nobody took it.
void raise_host_exception(const FaultRecord& record);

// Runs proc(arg) in a frame of the host's own, outside every frame of the
// plug-in: a software exception with `code` that nothing inside takes ends
// there. True when proc returned; false with `taken` when the frame took one.
bool run_in_host_frame(void (*proc)(uintptr_t), uintptr_t arg, uint32_t code, FaultRecord& taken);
// Readies the host's frames; called before the plug-in installs its handler,
// which hands on what none of its own frames takes.
void install_host_frame_handler();

// FL's song lock as the engine keeps it, in a block of FL_CRITICAL_SECTION_BYTES:
// the system's CRITICAL_SECTION on Windows, an error-checking mutex on POSIX.
void host_lock_init(void* block);
void host_lock_enter(void* block);
void host_lock_leave(void* block);
bool host_lock_held_by_caller(void* block);
