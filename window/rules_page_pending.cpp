// Placeholder until the Rules & Profile page is built.
#include "window/pages.h"

void draw_rules_page() {
    draw_loading_page("Rules & Profile", "How PlivetFL builds and mixes for you. Switch off what doesn't fit.");
}
