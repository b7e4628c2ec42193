// Placeholder until the Components page is built.
#include "window/pages.h"

void draw_components_page() {
    draw_loading_page("Components",
                      "Optional downloads that let PlivetFL hear what's inside a song, or sing on yours.");
}
