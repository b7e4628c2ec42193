// Folders the system knows for the user.
#pragma once

#include <string>

// The user's temporary folder, ending in the path separator.
std::string temp_folder();

// The user's local application-data folder, without a trailing separator.
std::string local_app_data_folder();

// The path separator of the platform as text.
const char* path_separator();
