/*
 * Enters and leaves a critical section passed untyped; it must be initialised, and the entering
 * thread must leave it.
 */
#include <windows.h>

#include "platform/critical_section.h"

static_assert(sizeof(CRITICAL_SECTION) == FL_CRITICAL_SECTION_BYTES, "FL's block is a CRITICAL_SECTION");

void enter_fl_critical_section(void* section) { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(section)); }

void leave_fl_critical_section(void* section) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(section)); }
