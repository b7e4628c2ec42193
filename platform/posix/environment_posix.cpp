/*
 * Reads and sets environment variables of this process; an unset one reads as an empty string.
 */
#include "platform/environment.h"

#include <stdlib.h>

std::string environment_value(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

bool set_environment_value(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}
