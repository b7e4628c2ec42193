/*
 * Lays out message texts as FL does and raises FL's exception through the host's fault mechanism.
 */
#include "devhost/engine/fl_exceptions.h"

#include <cstdlib>
#include <cstring>

#include "devhost/host_os.h"

const char16_t* make_fl_text(const std::u16string& text) {
    // The first two units hold the 32-bit count and the braces zero the terminator: "abc" takes 6
    // units, and the returned pointer skips 2.
    auto* block = new char16_t[2 + text.size() + 1]{};
    auto count = static_cast<int32_t>(text.size());
    std::memcpy(block, &count, sizeof count);
    std::memcpy(block + 2, text.data(), text.size() * sizeof(char16_t));
    return block + 2;
}

void raise_fl_exception(uintptr_t raise_address, const void* object) {
    FaultRecord record;
    record.code = FL_RAISED_EXCEPTION;
    record.address = reinterpret_cast<uintptr_t>(&raise_fl_exception);
    record.parameter_count = 2;
    record.parameters[0] = raise_address;
    record.parameters[1] = reinterpret_cast<uintptr_t>(object);
    raise_host_exception(record);
    // Nobody took it: FL would end here as well.
    ::abort();
}
