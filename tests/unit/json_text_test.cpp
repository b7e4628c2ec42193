/*
 * Pins down how JSON text is quoted, searched and decoded, and how a request and its reply are
 * summed up in one activity line. The lookups differ in how far they look and in what they return:
 * the first match at some depth or a member of the outermost object, and the raw text of the value
 * or a readable form. A key that is not found gives an empty string, not an error. Most tests are
 * tables of input and exact result, so a new edge case is one more row.
 */
#include <gtest/gtest.h>

#include "core/activity_line.h"
#include "core/job_queue.h"
#include "core/json_text.h"

namespace {

// Shared by the four lookup tables; an empty expected text means that no value was found.
struct LookupCase {
    const char* text;
    const char* key;
    const char* expected;
};

TEST(JsonText, QuoteEscapesControlBytesAndKeepsUtf8) {
    EXPECT_EQ(json_quote(""), "\"\"");
    EXPECT_EQ(json_quote("\t\"\\\x01\xC3\xA9\n\r"), "\"\\t\\\"\\\\\\u0001\xC3\xA9\\n\\r\"");
    // The length is given because a string built from the literal alone would end at the zero
    // byte.
    EXPECT_EQ(json_quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonText, StringArray) {
    EXPECT_EQ(json_string_array({}), "[]");
    EXPECT_EQ(json_string_array({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

TEST(JsonText, FieldTakesTheFirstOccurrenceAnywhere) {
    const LookupCase cases[] = {
        {"{\"a\": {\"id\": 5}, \"id\": 9}", "id", "5"},
        {"{\"id\": \"x,y\"}", "id", "x,y"},
        {"{\"id\": 12 }", "id", "12"},
        {"{\"id\": \"a\\\"b\"}", "id", "a\\"},
        {"{\"name\": \"id\", \"x\": 1}", "id", "1"},
        {"{\"id\":\t-3}", "id", "-3"},
        {"{\"ids\": 1}", "id", ""},
        {"{\"id\": \"open", "id", ""},
        {"{\"id\"", "id", ""},
    };
    for (const LookupCase& c : cases) EXPECT_EQ(json_field(c.text, c.key), c.expected) << c.text;
}

// A match counts only when a colon follows it, so the value in "type": "text" is passed over and
// the member "text" is found. The result keeps its quotes, escapes and brackets; a bracket inside
// a string does not end the value.
TEST(JsonText, RawValueSkipsStringsThatAreNotMembers) {
    const LookupCase cases[] = {
        {"{\"content\": [{\"type\": \"text\", \"text\": \"hi\"}]}", "text", "\"hi\""},
        {"{\"error\": {\"code\": -32000, \"message\": \"m\"}}", "error", "{\"code\": -32000, \"message\": \"m\"}"},
        {"{\"a\": [1, {\"b\": \"]\"}], \"c\": 2}", "a", "[1, {\"b\": \"]\"}]"},
        {"{\"ok\"\n :\r\n true }", "ok", "true"},
        {"{\"x\": \"ok\"}", "ok", ""},
        {"{\"s\": \"a\\\"b\"}", "s", "\"a\\\"b\""},
    };
    for (const LookupCase& c : cases) EXPECT_EQ(json_raw_value(c.text, c.key), c.expected) << c.text;
}

TEST(JsonText, DisplayValueTurnsEscapesIntoText) {
    const LookupCase cases[] = {
        {"{\"content\": [{\"type\": \"text\", \"text\": \"hi\"}]}", "text", "hi"},
        {"{\"error\": \"one\\ntwo\\u00e9\"}", "error", "one two?"},
        {"{\"e\": \"q\\\"q\\\\\"}", "e", "q\"q\\"},
        {"{\"n\": 42}", "n", "42"},
        {"{\"n\": null}", "n", "null"},
    };
    for (const LookupCase& c : cases) EXPECT_EQ(json_display_value(c.text, c.key), c.expected) << c.text;
}

// The result is the index just past the value that starts at the given position. The string
// "ab\"c" takes 7 characters, with the escaped quote not ending it. A start beyond the text gives
// the text's length.
TEST(JsonText, ValueEnd) {
    std::string arr = "[1, {\"a\": \"]\"}]";
    EXPECT_EQ(json_value_end(arr, 0), arr.size());
    EXPECT_EQ(json_value_end("\"ab\\\"c\" rest", 0), 7u);
    EXPECT_EQ(json_value_end("12, 3", 0), 2u);
    EXPECT_EQ(json_value_end("{\"a\": [1}", 0), 9u);  // kinds are not matched
    EXPECT_EQ(json_value_end("[[1]", 0), 4u);         // unbalanced: the text length
    EXPECT_EQ(json_value_end("x", 5), 1u);
}

// Only the outermost object is searched, so an array around it gives nothing. The quotes stay,
// which keeps the string "7" apart from the number 7.
TEST(JsonText, TopLevelMemberIgnoresNestedAndStringIds) {
    const LookupCase cases[] = {
        {"{\"params\": {\"id\": 5}, \"id\": \"7\"}", "id", "\"7\""},
        {"{\"method\": \"id\", \"id\": null}", "id", "null"},
        {" {\"id\" : -3 , \"x\": 1}", "id", "-3"},
        {"{\"id\": 1.5e3}", "id", "1.5e3"},
        {"{\"method\": \"ping\"}", "id", ""},
        {"[{\"id\": 1}]", "id", ""},
        {"not json", "id", ""},
    };
    for (const LookupCase& c : cases) EXPECT_EQ(json_top_level_member(c.text, c.key), c.expected) << c.text;
}

TEST(JsonText, DecodeStringUndoesEveryEscape) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"a \\\"q\\\" b\"", "a \"q\" b"},
        {"\"back\\\\slash\"", "back\\slash"},
        {"\"t\\tn\\nu\\u00e9\"", "t\tn\nu\xC3\xA9"},
        {"\"pair \\ud83c\\udfb5\"", "pair \xF0\x9F\x8E\xB5"},
        {"\"bad \\uzz\"", "bad \\uzz"},
        {"42", "42"},
        {"", ""},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(json_decode_string(raw), text) << raw;
    // What json_quote writes comes back as it was.
    std::string original = "tab\t \"quote\" back\\ \x01 caf\xC3\xA9\n";
    EXPECT_EQ(json_decode_string(json_quote(original)), original);
}

// The limit counts bytes of text before the ellipsis, which adds three more: "abcd" cut at 3 gives
// six bytes.
TEST(JsonText, OneLineCollapsesAndCutsOnACharacterBoundary) {
    EXPECT_EQ(one_line("  a\t\tb \n", 10), "a b");
    EXPECT_EQ(one_line("abc", 3), "abc");
    EXPECT_EQ(one_line("abcd", 3), "abc\xE2\x80\xA6");
    // "é" is two bytes; a cut inside it drops the lead byte too.
    EXPECT_EQ(one_line("ab\xC3\xA9", 3), "ab\xE2\x80\xA6");
    // A complete character that ends exactly at the cut is dropped as well.
    EXPECT_EQ(one_line("a\xC3\xA9z", 3), "a\xE2\x80\xA6");
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "\xE2\x82\xAC";  // 300 bytes of "€"
    // At three bytes each, 53 characters fill 159 bytes, so byte 160 falls inside the 54th and a
    // plain cut would split it.
    std::string cut = one_line(long_text, 160);
    ASSERT_GT(cut.size(), 3u);
    // Takes off the three bytes of the ellipsis and leaves the text that was kept.
    std::string body = cut.substr(0, cut.size() - 3);
    EXPECT_LE(body.size(), 160u);
    EXPECT_EQ(body.size() % 3, 0u) << "no partial character";
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
}

struct ActivityCase {
    const char* request;
    const char* reply;
    // Chooses the label, mcp or cmd, and with it the way in which the reply is judged.
    uint8_t kind;
    const char* expected;
};

// An MCP line names the tool for tools/call, otherwise the method, or "?" without one; empty
// arguments are left out. It is an error if isError is true or error is not null, and an empty
// reply marks a notification. For a command "ok" decides, so {"ok": true, "error": "x"} still
// counts as ok.
TEST(ActivityLine, SidesFollowTheRequestAndTheReply) {
    const ActivityCase cases[] = {
        {"{\"method\": \"initialize\"}", "{\"result\": {}}", JOB_KIND_MCP, "mcp initialize -> ok (5 ms)"},
        {"{\"id\": 1}", "{}", JOB_KIND_MCP, "mcp ? -> ok (5 ms)"},
        {"{\"method\": \"notifications/initialized\"}", "", JOB_KIND_MCP,
         "mcp notifications/initialized -> ok (notification) (5 ms)"},
        {"{\"method\": \"tools/call\", \"params\": {\"name\": \"fl_ping\", \"arguments\": {}}}",
         "{\"result\": {\"content\": [{\"type\": \"text\", \"text\": \"pong\"}]}}", JOB_KIND_MCP,
         "mcp fl_ping -> ok: pong (5 ms)"},
        {"{\"method\": \"tools/call\", \"params\": {\"name\": \"fl_tempo\", \"arguments\": {\"bpm\":\n 120}}}",
         "{\"result\": {\"content\": [{\"type\": \"text\", \"text\": \"no\"}], \"isError\": true}}", JOB_KIND_MCP,
         "mcp fl_tempo {\"bpm\": 120} -> ERROR no (5 ms)"},
        {"{\"method\": \"ping\"}", "{\"error\": {\"code\": -32000, \"message\": \"down\\nnow\"}}", JOB_KIND_MCP,
         "mcp ping -> ERROR down now (5 ms)"},
        {"{\"method\": \"ping\"}", "{\"result\": {}, \"error\": null}", JOB_KIND_MCP, "mcp ping -> ok (5 ms)"},
        {"{\"cmd\": \"bg_step\"}", "{\"ok\": false, \"error\": \"RuntimeError: FL is busy\"}", JOB_KIND_COMMAND,
         "cmd bg_step -> ERROR RuntimeError: FL is busy (5 ms)"},
        {"{\"cmd\": \"status\"}", "{\"ok\": true, \"error\": \"x\"}", JOB_KIND_COMMAND, "cmd status -> ok (5 ms)"},
    };
    for (const ActivityCase& c : cases)
        EXPECT_EQ(activity_line(c.request, c.reply, c.kind, 5), c.expected) << c.request;
}

}  // namespace
