// FL's string values: UTF-16 characters after a 16-byte header and before a
// NUL. FL's code holds the address of the first character; the header's last
// field, the 4 bytes before it, is the length in characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// The header: 4 zero bytes, the element tag, the reference count, the length.
constexpr size_t FL_STRING_HEADER_BYTES = 16;
constexpr uint32_t FL_STRING_UTF16_TAG = 0x000204B0;  // code page 1200, 2 bytes per element
constexpr int32_t FL_STRING_CONSTANT_REFS = -1;       // a constant string: never released

// Bytes of a string record of `length` characters: header, characters, NUL.
constexpr size_t fl_string_record_bytes(size_t length) { return FL_STRING_HEADER_BYTES + 2 * length + 2; }

// Lays a string record out at `record` (fl_string_record_bytes(length) bytes)
// and answers the address of its first character.
inline char16_t* fl_string_lay_out(void* record, const char16_t* text, size_t length, int32_t refs) {
    auto* bytes = static_cast<uint8_t*>(record);
    const uint32_t zero = 0, tag = FL_STRING_UTF16_TAG, count = static_cast<uint32_t>(length);
    std::memcpy(bytes, &zero, 4);
    std::memcpy(bytes + 4, &tag, 4);
    std::memcpy(bytes + 8, &refs, 4);
    std::memcpy(bytes + 12, &count, 4);
    std::memcpy(bytes + FL_STRING_HEADER_BYTES, text, 2 * length);
    std::memset(bytes + FL_STRING_HEADER_BYTES + 2 * length, 0, 2);
    return reinterpret_cast<char16_t*>(bytes + FL_STRING_HEADER_BYTES);
}

// The length field of a string whose first character is at `text`.
inline uint32_t fl_string_length(const char16_t* text) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(text) - 4, 4);
    return n;
}

// A constant FL string in the plug-in's own memory, as FL's routines take
// one: the pointer handed to FL is text().
class FlConstString {
public:
    explicit FlConstString(const std::u16string& text);
    const char16_t* text() const { return text_; }
    size_t length() const { return length_; }
    // The whole record, header first.
    const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(block_.get()); }
    size_t record_bytes() const { return fl_string_record_bytes(length_); }

private:
    std::unique_ptr<uint64_t[]> block_;
    char16_t* text_ = nullptr;
    size_t length_ = 0;
};

// UTF-8 and UTF-16; a broken sequence becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);

// The .flp path that an FL variable leads to through two pointers: every step
// probed in user space, a length of 5..1024 characters, a NUL after them and
// ".flp" (any case) at the end. Null when any of it does not hold.
const char16_t* fl_string_flp_path(uintptr_t variable);
