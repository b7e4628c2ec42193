// The windows of a host program that runs the plug-in (the development host,
// which draws none of FL's windows but keeps them as records): C functions the
// host exports under HOST_WINDOWS_SYMBOL, found with dlsym as the host's
// module list is. Texts are UTF-8; a window is a nonzero number.
#pragma once

#include <cstddef>
#include <cstdint>

#define HOST_WINDOWS_SYMBOL "plivetfl_host_windows"

struct HostWindowApi {
    size_t (*top_windows)(uint64_t* out, size_t max);             // front to back
    size_t (*child_windows)(uint64_t window, uint64_t* out, size_t max);  // every descendant, parents first
    size_t (*class_name)(uint64_t window, char* out, size_t max);  // bytes, without a NUL; 0 for no window
    size_t (*text)(uint64_t window, char* out, size_t max);
    int (*set_text)(uint64_t window, const char* text);           // WM_SETTEXT: 1 when taken
    int (*post)(uint64_t window, uint32_t message, uint64_t wparam, int64_t lparam);
    uint64_t (*owner)(uint64_t window);
    uint64_t (*parent)(uint64_t window);
    int (*enabled)(uint64_t window);
    int (*visible)(uint64_t window);
    int (*control_id)(uint64_t window);
    uint64_t (*focus)();
    uint64_t (*foreground)();
    int (*set_foreground)(uint64_t window);
    void (*bring_to_top)(uint64_t window);
    uint32_t (*send_key)(uint16_t virtual_key, int up);  // SendInput of one key event: events inserted
};

using HostWindowsFn = const HostWindowApi* (*)();
