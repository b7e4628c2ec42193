// The worker programs the plug-in carries, written to the separators root's
// "bin" folder so that the scripts on disk always match the running plug-in.
#pragma once

#include <string>

struct WorkerTextFile {
    const char* file;  // its name in "bin"
    const char* text;  // the embedded text's name
    char kind;
};

// The texts in the order they are written, ended by a null file name. A text
// this build does not carry is skipped, never written empty.
const WorkerTextFile* worker_text_files();

// True when the file now holds `text`; an unchanged file is left untouched.
bool write_file_if_changed(const std::string& path, const std::string& text, std::string& error);

// Writes every carried text into <separators root>/bin; `bin` is that folder.
bool write_worker_texts(std::string& bin, std::string& error);
