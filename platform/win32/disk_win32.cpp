/*
 * Reports the bytes the calling user may still fill on a folder's volume; `bytes` is untouched on
 * failure.
 */
#include "platform/disk.h"

#include "platform/win32/wide_text.h"

bool disk_free_bytes(const std::string& folder, uint64_t& bytes) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(wide_of(folder).c_str(), &available, nullptr, nullptr)) return false;
    bytes = available.QuadPart;
    return true;
}
