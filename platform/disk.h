// Free space of a volume.
#pragma once

#include <cstdint>
#include <string>

// Bytes available to this process on the volume that holds `folder`.
bool disk_free_bytes(const std::string& folder, uint64_t& bytes);
