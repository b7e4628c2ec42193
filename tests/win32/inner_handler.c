/* A routine with a structured exception handler of its own, as FL's code has:
 * it raises FL's exception and takes it itself. */
#include <windows.h>
#include <excpt.h>

static volatile LONG handled_inside;

LONG inner_handler_filter(EXCEPTION_POINTERS* info, void* frame) {
    (void)frame;
    if (info->ExceptionRecord->ExceptionCode != 0x0EEDFADE) return EXCEPTION_CONTINUE_SEARCH;
    handled_inside = 1;
    return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline)) int raise_and_handle_inside(void (*raise)(void)) {
    handled_inside = 0;
    __try1(inner_handler_filter)
    raise();
    __except1
    return handled_inside;
}
