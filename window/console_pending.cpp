// Placeholder until the Console is built: polling only moves the log cursor and
// reports new lines; the page shows its header and "Loading…".
#include "core/log.h"
#include "window/console.h"
#include "window/pages.h"

bool console_poll(ConsoleStore& store, bool) { return !log_lines_since(store.log_cursor).empty(); }

void draw_console_page() { draw_loading_page("Console", "Everything the bridge does, live."); }
