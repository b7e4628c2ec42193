// Folders the system knows for the user.
#pragma once

#include <string>

// The user's temporary folder, ending in the path separator.
std::string temp_folder();

// The user's local application-data folder, without a trailing separator.
std::string local_app_data_folder();

// The path separator of the platform as text.
const char* path_separator();

// "documents", "appdata", "localappdata" or "music" (exact); "" for anything else.
std::string known_folder(const std::string& kind);

// Whether the platform's paths compare without regard to letter case.
bool paths_ignore_case();

// An absolute path of the platform (a drive or root name on Windows, "/" on POSIX).
bool is_absolute_path(const std::string& path);

// Whether a byte is a path separator of the platform.
bool is_path_separator(char c);

// Whether "name:stream" names an alternate data stream of "name" (Windows).
bool paths_have_streams();

// The folder "PlivetFL" in the user's temporary folder, ending in the path
// separator: created private to this user when missing, and used only when
// it is a real folder (not a link) that this user owns, kept private.
bool private_temp_folder(std::string& out, std::string& error);
