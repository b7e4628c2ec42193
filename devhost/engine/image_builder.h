// Lays out machine code and data in executable memory the way a module image
// holds them: routines written as hex text with references to labels that are
// resolved once everything is placed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum ImageSection { IMAGE_CODE = 0, IMAGE_RDATA = 1, IMAGE_DATA = 2 };
constexpr int IMAGE_SECTIONS = 3;

struct ImageFixup {
    size_t at;          // offset of the field in the image
    std::string label;  // what it refers to
    bool absolute;      // 8-byte address; else a 32-bit displacement
    size_t after;       // instruction bytes that follow a displacement
};

struct ImageBuilder {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t cursor[IMAGE_SECTIONS] = {};
    size_t limit[IMAGE_SECTIONS] = {};
    size_t first[IMAGE_SECTIONS] = {};
    std::map<std::string, size_t> labels;
    std::vector<ImageFixup> fixups;
    std::string error;  // the first layout error; finishing fails with it
    bool finished = false;
};

// Maps writable memory for a new image, with `padding` more bytes of filler code after its sections.
bool image_begin(ImageBuilder& b, std::string& error, size_t padding = 0);

// Places `text` at the section's next free place (16-aligned in code, 8 in
// data) under `label` (may be empty) and returns its address, 0 on error.
// Text: hex bytes; "??" a filler byte; {rel32 L} or {disp32 L} a 32-bit
// displacement to label L from the end of the field; {disp32+N L} the same
// where N more instruction bytes follow the field; {abs64 L} L's address;
// {at L} defines L here.
uintptr_t place(ImageBuilder& b, ImageSection section, const std::string& label, const std::string& text);

uintptr_t place_bytes(ImageBuilder& b, ImageSection section, const std::string& label, const void* data, size_t n);

// NUL-terminated texts in the read-only data.
uintptr_t place_wide_text(ImageBuilder& b, const std::string& label, const std::u16string& text);
uintptr_t place_ascii_text(ImageBuilder& b, const std::string& label, const std::string& text);

// A routine of the image that continues in a C++ function declared FL_CALL:
// `prefix` (hex text, may be empty), then movabs rax, target; jmp rax.
uintptr_t place_thunk(ImageBuilder& b, const std::string& label, const std::string& prefix, const void* target);

// A class table at `label` whose entries point at the routines named, with
// the pointer to its length-prefixed class name 136 bytes before it.
uintptr_t place_class(ImageBuilder& b, const std::string& label, const std::string& class_name,
                      const std::vector<std::string>& routines);

// Resolves every reference and gives each section its protection.
bool image_finish(ImageBuilder& b, std::string& error);

// The label's address, 0 when it is not placed.
uintptr_t image_address(const ImageBuilder& b, const std::string& label);

// An entry that calls `hook` (FL_CALL, no arguments) with the four argument
// registers kept, then jumps to `routine`: a call target whose checked bytes
// stand after the jump.
uintptr_t place_hooked_entry(ImageBuilder& b, const std::string& label, const void* hook, const std::string& routine);

// A 32-bit value as the hex text of its 4 little-endian bytes (an immediate or displacement).
std::string hex_le32(uint32_t value);
