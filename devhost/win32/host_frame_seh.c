/* The host's own structured frame (GCC writes none with __try): MinGW-w64's
 * __try1 and __except1 give this function the system's handler with one
 * scope, whose filter is plivetfl_host_frame_filter and whose handler is the
 * end of the call. */
#include <windows.h>
#include <excpt.h>

LONG plivetfl_host_frame_filter(EXCEPTION_POINTERS* info, void* frame);

__attribute__((noinline)) void plivetfl_call_in_host_seh_frame(void (*fn)(void*), void* context) {
    __try1(plivetfl_host_frame_filter)
    fn(context);
    __except1
}
