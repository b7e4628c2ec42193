// Named text panels that the bridge publishes and the window reads.
#pragma once

#include <cstdint>
#include <string>

void status_set(const std::string& key, const std::string& text);

// "" for a key never set; `counter` (when given) receives the change counter.
std::string status_get(const std::string& key, uint64_t* counter = nullptr);
