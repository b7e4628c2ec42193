// JSON as text: the native side builds JSON by hand and reads single members
// by text search, never parsing a whole document.
#pragma once

#include <string>
#include <vector>

std::string json_quote(const std::string& text);
std::string json_string_array(const std::vector<std::string>& items);

// The request path's lookup: first "key" anywhere, string quotes removed,
// escapes not honoured. "" when absent.
std::string json_field(const std::string& text, const std::string& key);

// The first "key" that is followed by a colon; the value's raw JSON text.
std::string json_raw_value(const std::string& text, const std::string& key);

// json_raw_value, with a string value turned into display text.
std::string json_display_value(const std::string& text, const std::string& key);

// Index just past the JSON value that starts at `start`.
size_t json_value_end(const std::string& text, size_t start);

// The raw value of a member of the outermost object only ("" when the text is
// not an object or has no such member). Request ids are read with it so that
// an id comes back exactly as the client sent it.
std::string json_top_level_member(const std::string& text, const std::string& key);

// The text of a raw JSON string value (quotes removed, every escape decoded,
// \u escapes written as UTF-8); a value that is no string is returned as it is.
std::string json_decode_string(const std::string& raw);

// The code point as UTF-8 bytes at the end of `out`.
void append_utf8(std::string& out, uint32_t codepoint);

// Collapses white space and cuts at `limit` bytes on a UTF-8 boundary, adding "…".
std::string one_line(const std::string& text, size_t limit);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);
