/* A frame with a structured exception handler, which GCC cannot write with
 * __try: MinGW-w64's __try1 and __except1 give this function the system's
 * __C_specific_handler with one scope, whose filter is
 * plivetfl_fault_frame_filter and whose handler is the end of the call. The
 * system's dispatcher thus asks the filter in the frame's own turn, after
 * every frame inside it, and unwinds the frames inside it (running their
 * termination handlers) before execution goes on here. */
#include <windows.h>
#include <excpt.h>

LONG plivetfl_fault_frame_filter(EXCEPTION_POINTERS* info, void* frame);

__attribute__((noinline)) void plivetfl_call_in_seh_frame(void (*fn)(void*), void* context) {
    __try1(plivetfl_fault_frame_filter)
    fn(context);
    __except1
}
