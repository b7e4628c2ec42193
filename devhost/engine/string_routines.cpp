// FL's string routines: assign a string from one of FL's texts, make one from
// 8-bit text, and clear one. The strings are real FL strings on the heap
// (header, UTF-16, NUL), and the engine counts the ones alive.
#include <atomic>
#include <cstring>
#include <string>

#include "devhost/engine/engine_content.h"
#include "devhost/host_os.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"

namespace {

std::atomic<long> strings_alive{0};

char16_t* new_fl_string(const char16_t* text, size_t length) {
    auto* record = new uint8_t[fl_string_record_bytes(length)];
    strings_alive.fetch_add(1);
    return fl_string_lay_out(record, text, length, 1);
}

void release_fl_string(char16_t* text) {
    if (!text) return;
    int32_t refs;
    auto* record = reinterpret_cast<uint8_t*>(text) - FL_STRING_HEADER_BYTES;
    std::memcpy(&refs, record + 8, 4);
    if (refs == FL_STRING_CONSTANT_REFS) return;
    if (--refs > 0) {
        std::memcpy(record + 8, &refs, 4);
        return;
    }
    delete[] record;
    strings_alive.fetch_sub(1);
}

std::string convert(const char* to, const char* from, const char* bytes, size_t n) {
    return convert_text_encoding(to, from, bytes, n);
}

// FL reads 8-bit text as UTF-8.
std::u16string from_utf8(const char* text) {
    std::string bytes = convert("UTF-16LE", "UTF-8", text, std::strlen(text));
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

FL_CALL void string_assign(char16_t** target, const char16_t* text) {
    char16_t* made = new_fl_string(text, text ? std::char_traits<char16_t>::length(text) : 0);
    release_fl_string(*target);
    *target = made;
}

FL_CALL void string_from_text(char16_t** target, const char* text) {
    std::u16string wide = from_utf8(text ? text : "");
    char16_t* made = new_fl_string(wide.data(), wide.size());
    release_fl_string(*target);
    *target = made;
}

FL_CALL void string_clear(char16_t** target) {
    release_fl_string(*target);
    *target = nullptr;
}

}  // namespace

void place_string_routines(ImageBuilder& b) {
    place_thunk(b, "fl.string_assign", "", reinterpret_cast<const void*>(&string_assign));
    place_thunk(b, "fl.string_clear", "", reinterpret_cast<const void*>(&string_clear));
    place_thunk(b, "fl.string_from_text.cpp", "", reinterpret_cast<const void*>(&string_from_text));
    // push rbp; push rbx; sub rsp, 38h; mov rbp, rsp; mov [rbp+20h], rcx;
    // mov [rbp+28h], rdx; nop; mov rcx, [rbp+20h]; mov rdx, [rbp+28h]; then
    // the frame is undone and C++ goes on. Byte 40 calls the clear routine.
    place(b, IMAGE_CODE, "fl.string_from_text",
          "55 53 48 83 EC 38 48 8B EC 48 89 4D 20 48 89 55 28 90 48 8B 4D 20 48 8B 55 28"
          "48 8D 65 38 5B 5D E9 {rel32 fl.string_from_text.cpp} CC CC CC E8 {rel32 fl.string_clear} CC");
}

std::string engine_text_utf8(const char16_t* text) {
    if (!text) return std::string();
    return convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(text), 2 * std::char_traits<char16_t>::length(text));
}

long engine_fl_strings_alive() { return strings_alive.load(); }
