// Placeholder until the Home and Activity pages are built: header and "Loading…".
#include "window/pages.h"

void draw_home_page() { draw_loading_page("Home", ""); }
void draw_activity_page() { draw_loading_page("Activity", "What PlivetFL did in FL Studio for you."); }
