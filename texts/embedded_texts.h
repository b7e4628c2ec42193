// The texts compiled into the plug-in as read-only data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr char TEXT_KIND_BRIDGE = 'b';
constexpr char TEXT_KIND_WORKER = 'w';  // named by the script's stem
constexpr char TEXT_KIND_DATA = 'd';    // named by the file's full name

struct EmbeddedText {
    const char* name;
    const unsigned char* data;
    size_t size;
    char kind;
};

// Table generated at build time, ended by an entry with a null name.
const EmbeddedText* embedded_text_table();

// The text of that name, or null when the build carries none.
const EmbeddedText* find_embedded_text(std::string_view name);
const EmbeddedText* find_embedded_text(std::string_view name, char kind);

std::string embedded_text_string(const EmbeddedText& text);
