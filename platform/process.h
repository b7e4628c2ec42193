// Starting other programs.
#pragma once

#include <string>
#include <vector>

// The full path of this process's own program file.
std::string program_file_path();

// Starts `program` with `args` after its own name, in the default
// environment and folder, with none of this process's descriptors or handles;
// nothing waits for it, and it never lingers once it ends.
bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error);
