// Functions exported by the modules loaded in the process.
#pragma once

#include <string>

// The first module, in the process's module order, that exports `name`;
// `module_path` (when given) receives that module's file name.
void* find_export(const std::string& name, std::string* module_path = nullptr);

// The full file name of the module that holds this code.
std::string own_module_path();
