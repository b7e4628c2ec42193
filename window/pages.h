// The seven pages; each draws itself under the sidebar and registers its regions.
#pragma once

#include <string>

void draw_home_page();
void draw_recreate_page();
void draw_genres_page();
void draw_rules_page();
void draw_components_page();
void draw_activity_page();
void draw_console_page();

// A page whose content has not arrived: its header and "Loading…".
void draw_loading_page(const std::string& title, const std::string& subtitle);
