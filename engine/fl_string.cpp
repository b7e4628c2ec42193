/*
 * Converts text between UTF-8 and UTF-16, lays out constant strings in the plug-in's own memory,
 * and recognizes a .flp path behind an FL variable. Both conversions go one code point at a time
 * and put U+FFFD where the input cannot be decoded, so neither can fail. The path check reads
 * addresses it does not control, so it probes each one before following it.
 */
#include "engine/fl_string.h"

#include "core/json_text.h"
#include "engine/engine_scan.h"

namespace {

constexpr uint32_t FLP_PATH_MIN_CHARS = 5;
constexpr uint32_t FLP_PATH_MAX_CHARS = 1024;

void put_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
        return;
    }
    c -= 0x10000;
    // Only 20 bits remain here: U+1F600 leaves 0xF600, whose upper ten bits (0x3D) make 0xD83D and
    // lower ten (0x200) make 0xDE00.
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
}

// The code point at text[i] (advancing i), U+FFFD for a broken sequence.
char32_t next_utf8(const std::string& text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(i++);
    if (lead < 0x80) return lead;
    // Leads of 0xF5 and above fall into the two-byte case here, which is why the next line tests
    // them again.
    size_t extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : 0;
    if (extra == 0 || lead >= 0xF5) return 0xFFFD;
    char32_t c = lead & (0x3F >> extra);
    for (size_t k = 0; k < extra; ++k) {
        // The offending byte is not consumed, so it is decoded next on its own: C3 41 gives U+FFFD
        // and then "A".
        if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (byte(i++) & 0x3F);
    }
    static const char32_t LOWEST[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
    // encoded surrogates.
    if (c < LOWEST[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0xFFFD;
    return c;
}

char16_t lower_ascii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

uintptr_t pointer_at(uintptr_t address) { return is_user_readable(address, 8) ? read_u64(address) : 0; }

}  // namespace

// Whole 8-byte words keep the header aligned: 4 characters take 26 bytes, so 4 words.
FlConstString::FlConstString(const std::u16string& text)
    : block_(new uint64_t[(fl_string_record_bytes(text.size()) + 7) / 8]), length_(text.size()) {
    text_ = fl_string_lay_out(block_.get(), text.data(), text.size(), FL_STRING_CONSTANT_REFS);
}

std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) put_utf16(out, next_utf8(text, i));
    return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

const char16_t* fl_string_flp_path(uintptr_t variable) {
    uintptr_t holder = pointer_at(variable);
    uintptr_t text = holder ? pointer_at(holder) : 0;
    // The lower bound keeps the subtraction from wrapping; the 2 extra bytes cover the first
    // character.
    if (text < FL_STRING_HEADER_BYTES || !is_user_readable(text - FL_STRING_HEADER_BYTES, FL_STRING_HEADER_BYTES + 2))
        return nullptr;
    auto* chars = reinterpret_cast<const char16_t*>(text);
    uint32_t n = fl_string_length(chars);
    if (n < FLP_PATH_MIN_CHARS || n > FLP_PATH_MAX_CHARS || !is_user_readable(text, 2 * (size_t(n) + 1)))
        return nullptr;
    if (chars[n] != 0) return nullptr;
    static const char16_t FLP[] = u".flp";
    // The minimum length of 5 keeps n - 4 from going below zero.
    for (int k = 0; k < 4; ++k)
        if (lower_ascii(chars[n - 4 + k]) != FLP[k]) return nullptr;
    return chars;
}
