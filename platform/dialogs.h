// The desktop around the plug-in: opening files in their default program.
#pragma once

#include <string>

// Opens the file with the desktop's default program ("open").
bool shell_open(const std::string& path);

// Opens the file in a plain text editor, the fallback of shell_open.
bool shell_open_text_editor(const std::string& path);
