// FL's own exceptions as the simulated engine raises them: code 0x0EEDFADE,
// parameter 0 the address where FL raised it, parameter 1 the object.
#pragma once

#include <cstdint>
#include <string>

// The object's first 8 bytes point at its class table, the 8 at byte 8 at
// the message: UTF-16 characters preceded by a 32-bit character count.
constexpr uint32_t FL_RAISED_EXCEPTION = 0x0EEDFADE;

struct FlExceptionObject {
    uintptr_t class_table;
    const char16_t* message;
};

// A message in FL's text layout; kept for the life of the process.
const char16_t* make_fl_text(const std::u16string& text);

[[noreturn]] void raise_fl_exception(uintptr_t raise_address, const void* object);
