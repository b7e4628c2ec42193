/*
 * Walks UTF-8 text one character at a time to count, cut and shorten it by UTF-16 units. The
 * counting and cutting loops share the same two helpers, so they agree on where a character ends
 * and what it costs. Malformed bytes are tolerated: each step advances at least one byte, so the
 * loops end on any input.
 */
#include "window/text_units.h"

#include "core/json_text.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the character starting at i (1 for a stray byte).
size_t character_bytes(const std::string& s, size_t i) {
    // The lead byte gives the expected length, but the loop below stops at the first byte that
    // isn't a continuation, so a truncated character yields only the bytes present.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t end = i + 1;
    while (end < s.size() && end < i + n && is_continuation(static_cast<unsigned char>(s[end]))) ++end;
    return end - i;
}

// Only a complete four-byte character needs a surrogate pair; F0 9F 98 80 counts 2, a cut-off F0
// 9F counts 1.
size_t units_of(const std::string& s, size_t i, size_t bytes) {
    return bytes == 4 && static_cast<unsigned char>(s[i]) >= 0xF0 ? 2 : 1;
}

}  // namespace

size_t utf16_units(const std::string& utf8) {
    size_t units = 0;
    for (size_t i = 0; i < utf8.size();) {
        size_t n = character_bytes(utf8, i);
        units += units_of(utf8, i, n);
        i += n;
    }
    return units;
}

std::string utf8_prefix_units(const std::string& utf8, size_t units) {
    size_t used = 0, i = 0;
    while (i < utf8.size()) {
        size_t n = character_bytes(utf8, i);
        size_t u = units_of(utf8, i, n);
        // With 3 units allowed, "ab" plus an emoji stops after "ab", because the emoji would bring
        // the count to 4.
        if (used + u > units) break;
        used += u;
        i += n;
    }
    return utf8.substr(0, i);
}

void pop_last_character(std::string& utf8) {
    if (utf8.empty()) return;
    size_t i = utf8.size() - 1;
    while (i > 0 && is_continuation(static_cast<unsigned char>(utf8[i])) && utf8.size() - i < 4) --i;
    // A lead byte whose character ends here goes with its tail; anything else alone.
    if (i + character_bytes(utf8, i) != utf8.size()) i = utf8.size() - 1;
    utf8.resize(i);
}

std::string utf8_of_codepoint(uint32_t cp) {
    std::string out;
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone half is no character
    if (cp < 0x110000) append_utf8(out, cp);
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}
