// The system window behind a PlatformWindow of the Windows back-end.
#pragma once

#include <windows.h>

struct PlatformWindow;

HWND platform_window_handle(PlatformWindow* window);
