// The registry file: "[ROOT\path]" lines open a key; "name"=... or @=... lines
// give its values: "text" (with \\ and \" escapes), dword:XXXXXXXX, hex:.. and
// hex(N):.. byte lists (a line ending in "\" goes on), where the bytes of
// hex(2) and hex(7) are UTF-8 text as REGEDIT4 keeps 8-bit text. The file is
// read at each open, so what the host writes is what the next call sees.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/posix/registry_file.h"
#include "platform/registry.h"

namespace {

struct RegistryValueRecord {
    std::string name;
    uint32_t type = REGISTRY_SZ;
    std::string data;  // UTF-8 text for the string kinds
};

// What an open key's handle points to: a copy of its values taken at opening, so enumeration keeps
// its order and count while the file changes.
struct OpenKey {
    std::vector<RegistryValueRecord> values;
};

// Compares byte by byte without regard to case, as the registry does with key and value names. The
// cast is needed because tolower is undefined for negative values.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string root_name(RegistryRoot root) {
    return root == REGISTRY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// A quoted text from `at` (just after its opening quote); `at` ends after the closing quote.
bool quoted(const std::string& line, size_t& at, std::string& out) {
    out.clear();
    for (; at < line.size(); ++at) {
        char c = line[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // A backslash hands over the next character as it is: C:\\x gives C:\x, and \" does not
        // end the text.
        if (c == '\\' && at + 1 < line.size()) c = line[++at];
        out += c;
    }
    // The closing quote is missing; out holds what was read, but callers drop the value.
    return false;
}

// Collects the digits first and then pairs them: "41,42,00" gives the bytes 0x41, 0x42 and 0. Any
// other character or an odd number of digits refuses the whole list. The bytes are added to out,
// which is expected to be empty.
bool hex_bytes(const std::string& text, std::string& out) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        else if (c != ',' && c != ' ' && c != '\t') return false;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) out += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

bool parse_data(const std::string& text, RegistryValueRecord& v) {
    if (!text.empty() && text[0] == '"') {
        size_t at = 1;
        v.type = REGISTRY_SZ;
        return quoted(text, at, v.data);
    }
    // Six characters of prefix and eight digits make 14. "dword:0000002a" is stored as the four
    // bytes of 42 in the machine's own order.
    if (text.compare(0, 6, "dword:") == 0 && text.size() == 14) {
        uint32_t n = static_cast<uint32_t>(std::strtoul(text.c_str() + 6, nullptr, 16));
        v.type = REGISTRY_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&n), 4);
        return true;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = text.substr(0, colon);
    // The number in brackets is hexadecimal, and strtoul stops at the bracket: "hex(2)" gives type
    // 2. A size above 5 rules out the empty "hex()".
    if (kind == "hex") v.type = REGISTRY_BINARY;
    else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')')
        v.type = static_cast<uint32_t>(std::strtoul(kind.c_str() + 4, nullptr, 16));
    else return false;
    if (!hex_bytes(text.substr(colon + 1), v.data)) return false;
    // Strings are kept without their terminator, which data_size counts again. Other kinds keep
    // trailing zero bytes, since those are part of the data.
    if (v.type == REGISTRY_EXPAND_SZ || v.type == REGISTRY_SZ)
        while (!v.data.empty() && v.data.back() == '\0') v.data.pop_back();
    return true;
}

// The lines of the file with continued lines joined.
std::vector<std::string> logical_lines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line, pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        pending += start == std::string::npos ? "" : line.substr(pending.empty() ? 0 : start);
        // A line with =" holds quoted text, where a backslash at the end belongs to the text and
        // does not join the next line.
        if (!pending.empty() && pending.back() == '\\' && pending.find("=\"") == std::string::npos) {
            pending.pop_back();
            continue;
        }
        lines.push_back(pending);
        pending.clear();
    }
    // Keeps the last line of a file that ends in the middle of a continuation.
    if (!pending.empty()) lines.push_back(pending);
    return lines;
}

// Collects the values of one key and returns whether the key exists, so a key without values still
// gives true. If its heading appears twice, the values of both sections are gathered.
bool read_key(RegistryRoot root, const std::string& subkey, std::vector<RegistryValueRecord>& out) {
    std::ifstream in(registry_file_location());
    if (!in) return false;
    const std::string wanted = root_name(root) + "\\" + subkey;
    bool found = false, inside = false;
    for (const std::string& line : logical_lines(in)) {
        if (!line.empty() && line[0] == '[') {
            // The last bracket closes the heading, so a key name may itself contain one.
            size_t end = line.rfind(']');
            inside = end != std::string::npos && same_text(line.substr(1, end - 1), wanted);
            found = found || inside;
            continue;
        }
        if (!inside || line.empty() || (line[0] != '"' && line[0] != '@')) continue;
        RegistryValueRecord v;
        // For an @ line the name stays empty and the equals sign is expected at 1, so the default
        // value is found under an empty name. For a quoted name, quoted moves the position past
        // the closing quote.
        size_t at = 1;
        if (line[0] == '"' && !quoted(line, at, v.name)) continue;
        // A line that cannot be parsed is skipped alone; the rest of the key still loads.
        if (at >= line.size() || line[at] != '=' || !parse_data(line.substr(at + 1), v)) continue;
        out.push_back(v);
    }
    return found;
}

// UTF-16 characters of a UTF-8 text.
size_t utf16_units(const std::string& text) {
    // Continuation bytes are not counted. A two-byte letter gives 1 and a four-byte character
    // gives 2, once from each test.
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
        if ((c & 0xF8) == 0xF0) ++n;  // a character beyond the BMP takes two
    }
    return n;
}

bool is_string_kind(uint32_t type) { return type == REGISTRY_SZ || type == REGISTRY_EXPAND_SZ; }

// The size the value has as UTF-16 with a terminator, so that buffer limits given in those terms
// work: "abc" takes 2 * (3 + 1) = 8 bytes, a dword 4.
size_t data_size(const RegistryValueRecord& v) {
    return is_string_kind(v.type) || v.type == REGISTRY_MULTI_SZ ? 2 * (utf16_units(v.data) + 1) : v.data.size();
}

}  // namespace

// The first value of that name decides. Its type is tested before its size, and text is changed
// only when REGISTRY_OK is returned.
long registry_get_string(RegistryRoot root, const std::string& subkey, const std::string& name, size_t buffer_bytes,
                         std::string& text) {
    std::vector<RegistryValueRecord> values;
    if (!read_key(root, subkey, values)) return REGISTRY_NOT_FOUND;
    for (const RegistryValueRecord& v : values) {
        if (!same_text(v.name, name)) continue;
        if (!is_string_kind(v.type)) return REGISTRY_UNSUPPORTED_TYPE;
        // An exact fit passes: "abc" is returned for 8 bytes and refused for 7.
        if (data_size(v) > buffer_bytes) return REGISTRY_MORE_DATA;
        text = v.data;
        return REGISTRY_OK;
    }
    return REGISTRY_NOT_FOUND;
}

// On success the handle owns the OpenKey until registry_close_key; on failure out is left as it
// was.
long registry_open_key(RegistryRoot root, const std::string& subkey, RegistryKey& out) {
    auto* key = new OpenKey;
    if (!read_key(root, subkey, key->values)) {
        delete key;
        return REGISTRY_NOT_FOUND;
    }
    out.handle = reinterpret_cast<uintptr_t>(key);
    return REGISTRY_OK;
}

// Index 0 is the first value in the file. Callers count up until REGISTRY_NO_MORE_ITEMS, which a
// zero handle gives at once.
long registry_enum_value(const RegistryKey& key, uint32_t index, size_t name_chars, size_t data_bytes,
                         std::string& name, uint32_t& type, std::string& data) {
    const auto* open = reinterpret_cast<const OpenKey*>(key.handle);
    if (!open || index >= open->values.size()) return REGISTRY_NO_MORE_ITEMS;
    const RegistryValueRecord& v = open->values[index];
    // name_chars includes the terminator, so a name of 5 characters needs 6. Nothing is written
    // when either limit is too small.
    if (utf16_units(v.name) + 1 > name_chars || data_size(v) > data_bytes) return REGISTRY_MORE_DATA;
    name = v.name;
    type = v.type;
    data = v.data;
    return REGISTRY_OK;
}

void registry_close_key(RegistryKey& key) {
    // Deleting null does nothing, so with the handle set to 0 a second close of the same key is
    // harmless.
    delete reinterpret_cast<OpenKey*>(key.handle);
    key.handle = 0;
}
