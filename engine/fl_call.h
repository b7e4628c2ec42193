// FL's engine is Windows x64 code: every pointer to one of its routines is
// declared with this so calls use FL's convention on every platform.
#pragma once

#if defined(_MSC_VER)
#define FL_CALL
#else
#define FL_CALL __attribute__((ms_abi))
#endif
