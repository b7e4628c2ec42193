// The modal window FL shows now: its texts, and an answer by one key.
#pragma once

#include <string>

#include "platform/window.h"

// Every text of the window and its children (up to 512 characters each), empty ones left out, joined by " | ".
std::string dialog_texts(WindowHandle window);
// false when no modal window shows; else its texts, read before `key`
// ("ok", "enter", "cancel", "escape", "yes", "no"; anything else sends nothing) is pressed.
bool fl_dialog(const std::string& key, std::string& texts);
