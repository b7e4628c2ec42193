// Where the POSIX registry file lies: `PLIVETFL_REGISTRY_FILE` when set, else
// "PlivetFL/registry.reg" in the user's configuration folder. The host that
// writes it and the plug-in that reads it share this one rule.
#pragma once

#include <cstdlib>
#include <string>

inline std::string registry_file_location() {
    const char* set = std::getenv("PLIVETFL_REGISTRY_FILE");
    if (set && *set) return set;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string base = config && *config ? config : std::string(home && *home ? home : "/tmp") + "/.config";
    return base + "/PlivetFL/registry.reg";
}
