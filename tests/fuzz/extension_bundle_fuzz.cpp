// libFuzzer harness for the bundle reader. Besides memory errors it checks that
// whatever the reader accepts is exactly the bytes its entries would write back,
// and that every accepted path passes the path rule.
// fuzz-sources: plugins/extension_bundle_read.cpp plugins/extension_bundle_path.cpp
// fuzz-options: -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/extension_bundle.h"
#include "tests/support/bundle_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<BundleEntry> entries;
    std::string error;
    if (!read_extension_bundle(bytes, entries, error)) {
        if (error.empty() || !entries.empty()) std::abort();
        return 0;
    }
    BundleFiles files;
    for (const BundleEntry& e : entries) {
        if (!is_safe_bundle_path(e.path)) std::abort();
        files.emplace_back(e.path, e.data);
    }
    if (write_bundle(files) != bytes) std::abort();
    return 0;
}
