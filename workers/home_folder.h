// The plug-in's home folder and the guards that keep file work inside it.
#pragma once

#include <string>

constexpr size_t HOME_PATH_LIMIT = 520;

// PLIVETFL_HOME when set and shorter than 520 characters, else "PlivetFL" in
// the local application data; "" when there is none. Never cached.
std::string home_folder();
std::string separators_root();

std::string lower_path(const std::string& path);
bool has_wav_extension(const std::string& path);

// Strictly inside the home folder, judged by the resolved path.
bool is_inside_home(const std::string& path);

// An existing folder directly inside <home>/cache/separations.
bool is_job_folder(const std::string& path, std::string& base, std::string& job);

// The resolved form: the existing leading part canonical, the rest joined by
// text with "." and ".." resolved. False when resolving fails.
bool weakly_canonical_path(const std::string& path, std::string& out);
