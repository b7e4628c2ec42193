// UTF-8 texts measured the way the window's limits count them: in UTF-16 units,
// never splitting a character.
#pragma once

#include <cstdint>
#include <string>

// Units of the text in UTF-16 (a character beyond U+FFFF counts 2).
size_t utf16_units(const std::string& utf8);
// The longest start of whole characters that fits in `units`.
std::string utf8_prefix_units(const std::string& utf8, size_t units);
// Removes the last whole character, if any.
void pop_last_character(std::string& utf8);
std::string utf8_of_codepoint(uint32_t codepoint);
// ASCII letters only, as the Console's filter compares.
std::string lower_ascii(std::string text);
