// Replays stored inputs through a fuzz harness without libFuzzer, so the
// ordinary test run keeps every input that once failed fixed: each file under
// the given folders goes through LLVMFuzzerTestOneInput once. A single
// allocation above --malloc-limit-mb aborts, as libFuzzer's limit does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// Turns the arguments into one list of files, reads each file whole and hands its bytes to the
// harness linked in. The global operator new and delete are replaced for the whole program, so the
// harness's plain C++ allocations pass through checked_allocation, which reads the limit main has
// set. The harness's return value is ignored: a failing input shows by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

size_t malloc_limit = 0;  // bytes; 0 = none

void* checked_allocation(size_t size) {
    // Aborting instead of throwing keeps code that catches std::bad_alloc from hiding the
    // oversized request. A request of exactly the limit passes.
    if (malloc_limit && size > malloc_limit) {
        std::fprintf(stderr, "allocation of %zu bytes is above the limit of %zu\n", size, malloc_limit);
        std::abort();
    }
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // takes one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_regular_file(root)) files.push_back(root);
    else if (std::filesystem::is_directory(root))
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

void* operator new(size_t size) { return checked_allocation(size); }
void* operator new[](size_t size) { return checked_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--malloc-limit-mb" && i + 1 < argc) {
            // Mebibytes to bytes: 64 becomes 64 << 20 = 67,108,864.
            malloc_limit = size_t(std::strtoull(argv[++i], nullptr, 10)) << 20;
            continue;
        }
        if (!std::filesystem::exists(arg)) continue;  // a harness without regressions yet
        for (auto& f : inputs_under(arg)) files.push_back(f);
    }
    // A run that replayed nothing must not count as a pass.
    if (files.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Printed before the call, so the last line names the input that ended the process.
        std::fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}
