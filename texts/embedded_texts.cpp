/*
 * Finds a text by scanning the table up to its null name, and copies it out by its stored size, so
 * zero bytes inside it survive.
 */
#include "texts/embedded_texts.h"

const EmbeddedText* find_embedded_text(std::string_view name) {
    for (const EmbeddedText* t = embedded_text_table(); t->name; ++t)
        if (name == t->name) return t;
    return nullptr;
}

// The name decides first: of two entries sharing a name, the kind of the first alone is tested.
const EmbeddedText* find_embedded_text(std::string_view name, char kind) {
    const EmbeddedText* t = find_embedded_text(name);
    return t && t->kind == kind ? t : nullptr;
}

std::string embedded_text_string(const EmbeddedText& text) {
    return std::string(reinterpret_cast<const char*>(text.data), text.size);
}
