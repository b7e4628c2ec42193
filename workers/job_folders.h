// What the bridge may do to job folders: copy a WAV out, open a folder in the
// desktop's file manager, move a job to the removed folder. Nothing is deleted
// and nothing is overwritten.
#pragma once

#include <string>

// Copies a .wav from below <home>/cache/separations to a new absolute .wav
// outside the home folder.
bool keep_job_audio(const std::string& src, const std::string& dst, std::string& error);

// Opens a real folder inside the home folder with the desktop's "open".
bool open_folder_in_home(const std::string& path, std::string& error);

// Moves a job folder to <home>/cache/removed/<name>, or <name>-2, -3, ...
bool trash_job_folder(const std::string& path, std::string& moved_to, std::string& error);
