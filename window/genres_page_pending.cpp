// Placeholder until the Genres page is built.
#include "window/pages.h"

void draw_genres_page() {
    draw_loading_page("Genres", "Presets per style. The one in use drives Recreate and the rules.");
}
