// libFuzzer harness for the JSON text helpers. Every lookup runs on the raw
// bytes for memory errors; json_quote must write a literal that cJSON and the
// product's own decoder read back as the same bytes; a top-level member that
// cJSON finds must be the value json_top_level_member returns.
// fuzz-sources: core/json_text.cpp
// fuzz-libs: -lcjson
// fuzz-options: -max_len=8192
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json parse_whole(const std::string& text) {
    const char* end = nullptr;
    return Json(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, 1), cJSON_Delete);
}

void check_quote(const std::string& s) {
    const std::string quoted = json_quote(s);
    for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20);
    FUZZ_CHECK(json_decode_string(quoted) == s);
    FUZZ_CHECK(json_value_end(quoted, 0) == quoted.size());
    // cJSON keeps strings as C strings, so only a text without NUL compares whole.
    if (s.find('\0') != std::string::npos) return;
    Json parsed = parse_whole(quoted);
    FUZZ_CHECK(parsed && cJSON_IsString(parsed.get()));
    FUZZ_CHECK(s == parsed->valuestring);
}

// cJSON_Compare calls a number out of double range (read as infinity) unequal
// to itself, so two readings are compared as cJSON prints them instead.
bool same_json(const cJSON* a, const cJSON* b) {
    using Printed = std::unique_ptr<char, decltype(&cJSON_free)>;
    Printed pa(cJSON_PrintUnformatted(a), cJSON_free), pb(cJSON_PrintUnformatted(b), cJSON_free);
    return pa && pb && std::strcmp(pa.get(), pb.get()) == 0;
}

// The first member named `key` in cJSON's reading, or null.
const cJSON* first_member(const cJSON* object, const char* key) {
    for (const cJSON* c = object->child; c; c = c->next)
        if (c->string && std::strcmp(c->string, key) == 0) return c;
    return nullptr;
}

void check_top_level(const std::string& text, const char* key) {
    const std::string raw = json_top_level_member(text, key);
    FUZZ_CHECK(raw.empty() || text.find(raw) != std::string::npos);
    // cJSON is laxer than JSON: it reads every control byte as white space. And a
    // \u escape can spell a name cJSON decodes and the text search does not.
    if (text.find("\\u") != std::string::npos) return;
    for (unsigned char c : text)
        if (c < 0x20 && c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    Json whole = parse_whole(text);
    if (!whole || !cJSON_IsObject(whole.get())) return;
    const cJSON* member = first_member(whole.get(), key);
    if (!member) {
        FUZZ_CHECK(raw.empty());
        return;
    }
    Json value = parse_whole(raw);
    FUZZ_CHECK(value && same_json(value.get(), member));
}

void check_lookups(const std::string& text, const char* key) {
    const std::string field = json_field(text, key);
    FUZZ_CHECK(field.empty() || text.find(field) != std::string::npos);
    const std::string raw = json_raw_value(text, key);
    FUZZ_CHECK(raw.empty() || text.find(raw) != std::string::npos);
    FUZZ_CHECK(json_display_value(text, key).size() <= raw.size());
    check_top_level(text, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_quote(text);
    for (const char* key : {"id", "method", "name", "cmd", "text", "error", "arguments"}) check_lookups(text, key);
    for (size_t i = 0; i < text.size(); i += 7) {
        const size_t end = json_value_end(text, i);
        FUZZ_CHECK(end >= i && end <= text.size());
    }
    const size_t limit = size ? data[0] : 0;
    const std::string line = one_line(text, limit);
    FUZZ_CHECK(line.size() <= limit + 3);
    FUZZ_CHECK(line.find_first_of("\t\r\n") == std::string::npos);
    return 0;
}
