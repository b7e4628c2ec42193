#include <windows.h>

#include "platform/timers.h"

uint32_t tick_count_ms() { return GetTickCount(); }
