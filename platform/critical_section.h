// FL's own locks: a CRITICAL_SECTION that FL owns, entered and left by its
// address. On POSIX the engine keeps a pthread mutex in the 40-byte block.
#pragma once

constexpr unsigned FL_CRITICAL_SECTION_BYTES = 40;

void enter_fl_critical_section(void* section);
void leave_fl_critical_section(void* section);
