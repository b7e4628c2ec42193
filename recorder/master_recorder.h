// The recorder of the audio passing through the owner instance.
#pragma once

#include <cstdint>
#include <string>

// Audio thread: never locks, allocates or makes a system call.
// `right` is null for a mono input; `playing` is 1, 0, or -1 without a transport.
void recorder_push(const float* left, const float* right, uint32_t frames, int32_t playing);

// Stops a running recording; 0 (outputs untouched) when nothing was recording.
uint64_t recorder_stop(std::string* path, double* seconds, uint64_t* dropped);
