/*
 * Writes JSON by string concatenation and reads it by scanning indexes, without building a tree.
 * string_end and json_value_end find where a value stops; json_raw_value and json_top_level_member
 * use them to cut out a member's raw text, and json_decode_string or json_display_value turn a raw
 * string into plain text. json_field is a separate, simpler scan that does not use them. The
 * functions share no state, and a lookup that finds nothing gives an empty string.
 */
#include "core/json_text.h"

#include <cctype>
#include <cstdio>

namespace {

bool is_blank4(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_blank4(const std::string& text, size_t i) {
    while (i < text.size() && is_blank4(text[i])) ++i;
    return i;
}

std::string trim_trailing_space(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Expects i at the opening quote and returns the index just past the closing one, or text.size()
// if the string never ends. A backslash skips the character after it: for the six characters
// "a\"b" the inner quote is passed over and the result is 6.
size_t string_end(const std::string& text, size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    // Iterating as unsigned char keeps bytes from 0x80 up out of the control-character test, so
    // UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string json_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json_quote(items[i]);
    }
    return out + "]";
}

std::string json_field(const std::string& text, const std::string& key) {
    size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    size_t colon = text.find(':', at + key.size() + 2);
    if (colon == std::string::npos) return "";
    size_t i = colon + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return "";
    if (text[i] == '"') {
        size_t close = text.find('"', i + 1);
        if (close == std::string::npos) return "";
        return text.substr(i + 1, close - i - 1);
    }
    // A value without quotes ends at the first comma or closing brace, which suits numbers, true,
    // false and null; an array [1, 2] would come back as [1.
    size_t end = text.find_first_of(",}", i);
    std::string value = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
}

// Strings are jumped over whole, so brackets inside them do not count: {"a":"}"} starting at 0
// ends at 9. A bare value runs to the next comma or closing bracket and may carry trailing blanks,
// which the callers trim.
size_t json_value_end(const std::string& text, size_t i) {
    if (i >= text.size()) return text.size();
    char c = text[i];
    if (c == '"') return string_end(text, i);
    if (c == '{' || c == '[') {
        int depth = 0;
        while (i < text.size()) {
            char d = text[i];
            if (d == '"') {
                i = string_end(text, i);
                continue;
            }
            if (d == '{' || d == '[') depth++;
            else if ((d == '}' || d == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return text.size();
    }
    size_t end = text.find_first_of(",}]", i);
    return end == std::string::npos ? text.size() : end;
}

std::string json_raw_value(const std::string& text, const std::string& key) {
    std::string needle = "\"" + key + "\"";
    size_t at = text.find(needle);
    while (at != std::string::npos) {
        size_t i = skip_blank4(text, at + needle.size());
        // The quoted key may also turn up as a string value; without a colon after it the search
        // moves on. In {"a":"id","id":7} the first "id" is passed over and the result is 7.
        // Nesting is not looked at, so an earlier inner member wins.
        if (i < text.size() && text[i] == ':') {
            size_t v = skip_blank4(text, i + 1);
            if (v >= text.size()) return "";
            return trim_trailing_space(text.substr(v, json_value_end(text, v) - v));
        }
        at = text.find(needle, at + 1);
    }
    return "";
}

std::string json_display_value(const std::string& text, const std::string& key) {
    std::string raw = json_raw_value(text, key);
    if (raw.size() < 2 || raw[0] != '"') return raw;
    std::string out;
    size_t last = raw.size() - 1;
    for (size_t i = 1; i < last; ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 >= last) {
            out += c;
            continue;
        }
        char e = raw[++i];
        if (e == 'n' || e == 'r' || e == 't') out += ' ';
        else if (e == 'u') {
            out += '?';
            i += 4;
        } else out += e;
    }
    return out;
}

// Steps from member to member, with json_value_end jumping over each value whole, so nested names
// are not seen: {"params":{"id":1},"id":2} gives 2 for id. Names are compared as raw text, the
// first match wins, and a missing colon or comma ends the search with an empty result.
std::string json_top_level_member(const std::string& text, const std::string& key) {
    size_t i = skip_blank4(text, 0);
    if (i >= text.size() || text[i] != '{') return "";
    i = skip_blank4(text, i + 1);
    while (i < text.size() && text[i] == '"') {
        size_t name_end = string_end(text, i);
        std::string name = text.substr(i + 1, name_end - i - 2);
        i = skip_blank4(text, name_end);
        if (i >= text.size() || text[i] != ':') return "";
        size_t v = skip_blank4(text, i + 1);
        size_t v_end = json_value_end(text, v);
        if (name == key) return trim_trailing_space(text.substr(v, v_end - v));
        i = skip_blank4(text, v_end);
        if (i >= text.size() || text[i] != ',') return "";
        i = skip_blank4(text, i + 1);
    }
    return "";
}

// The lead byte tells the length and each following byte carries six bits: U+00E9 becomes 0xC3
// 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

bool hex4(const std::string& s, size_t at, uint32_t& value) {
    if (at + 4 > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
        else return false;
    }
    return true;
}

}  // namespace

std::string json_decode_string(const std::string& raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return raw;
    std::string out;
    size_t end = raw.size() - 1;
    for (size_t i = 1; i < end; ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 >= end) {
            out += c;
            continue;
        }
        char e = raw[++i];
        uint32_t cp = 0;
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                if (!hex4(raw, i + 1, cp)) {
                    out += "\\u";
                    break;
                }
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < end && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                    uint32_t low = 0;
                    if (hex4(raw, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                append_utf8(out, cp);
                break;
            default: out += e;
        }
    }
    return out;
}

std::string one_line(const std::string& text, size_t limit) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Noting the blank instead of writing it drops leading and trailing white space and
            // joins runs into one space.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    if (out.size() <= limit) return out;
    // The cut may land inside a multi-byte character, so continuation bytes and then their lead
    // byte are taken off: "aé" with limit 2 gives "a…". The ellipsis adds three bytes beyond the
    // limit.
    out.resize(limit);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out + "\xE2\x80\xA6";
}
