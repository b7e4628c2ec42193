// What the development host and its simulated engine need of the operating
// system, behind one seam: posix/ and win32/ implement it.
#pragma once

#include <cstddef>
#include <string>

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
