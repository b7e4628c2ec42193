// Placeholder until the Recreate page is built.
#include "window/pages.h"

void draw_recreate_page() {
    draw_loading_page("Recreate a track",
                      "PlivetFL listens to a song and rebuilds it in a new project with your own sounds.");
}
