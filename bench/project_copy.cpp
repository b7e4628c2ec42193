// A clean copy (strip 2) of a project with 32 MiB of events against a plain
// file copy of the same project.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bench/ratio_reporter.h"
#include "tests/support/test_folder.h"
#include "engine/project_copy.h"

namespace {

// 32u << 20 is 33,554,432 bytes.
constexpr size_t EVENT_BYTES = 32u << 20;

// Writes the id byte and then a payload whose shape follows from the id's range. text_bytes counts
// just for ids from 192 up; below that the size is fixed and the content random.
void append_event(std::string& out, int id, size_t text_bytes, std::mt19937& rng) {
    out += static_cast<char>(id);
    // Ids 0-63 carry 1 byte, 64-127 carry 2 and 128-191 carry 4; 0 marks the variable-length
    // range.
    size_t fixed = id < 64 ? 1 : id < 128 ? 2 : id < 192 ? 4 : 0;
    if (fixed) {
        for (size_t i = 0; i < fixed; ++i) out += static_cast<char>(rng());
        return;
    }
    // The length goes out 7 bits at a time, lowest group first, with the high bit set while more
    // follow. A length of 512 becomes 0x80 0x04, and a length of 0 still writes one zero byte.
    for (size_t n = text_bytes;; n >>= 7) {
        out += static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
        if (n < 0x80) break;
    }
    out.append(text_bytes, 'e');
}

// A project like FL writes: channels, patterns, arrangements with markers and tracks.
const std::string& project_path() {
    static std::string path = [] {
        // The fixed seed makes a given build produce the same project in each run.
        std::mt19937 rng(7);
        std::string events;
        // The size is tested once per round, so the last round can overshoot. A round adds at most
        // 3442 bytes, which the spare 4096 covers without a reallocation.
        events.reserve(EVENT_BYTES + 4096);
        while (events.size() < EVENT_BYTES) {
            append_event(events, 64, 0, rng);
            // These ids span the whole byte range, so fixed and variable-length events mix, with
            // texts of 0 to 63 bytes.
            for (int i = 0; i < 40; ++i) append_event(events, static_cast<int>(rng() % 256), rng() % 64, rng);
            append_event(events, 65, 0, rng);
            // Ids 128 to 191 all take the 4-byte payload, so this run adds exactly 100 bytes.
            for (int i = 0; i < 20; ++i) append_event(events, 128 + static_cast<int>(rng() % 64), 0, rng);
            append_event(events, 99, 0, rng);
            append_event(events, 233, 512, rng);
            append_event(events, 148, 0, rng);
            append_event(events, 33, 0, rng);
            append_event(events, 205, 12, rng);
            append_event(events, 238, 8, rng);
            for (int t = 0; t < 4; ++t) {
                append_event(events, 236, 32, rng);
                append_event(events, 239, 10, rng);
            }
            append_event(events, 98, 0, rng);
        }
        std::string file = "FLhd";
        // header is the byte count of the block appended after it, and length is that of the event
        // data.
        uint32_t header = 6, length = static_cast<uint32_t>(events.size());
        file.append(reinterpret_cast<const char*>(&header), 4);
        // The explicit count keeps the embedded zero bytes, where an append of a plain C string
        // would stop.
        file.append("\0\0\x01\0\x60\0", 6);
        file += "FLdt";
        file.append(reinterpret_cast<const char*>(&length), 4);
        file += events;
        std::string p = process_test_folder("plivetfl-bench") + "/song.flp";
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

void copy_with_strip(benchmark::State& state, int strip) {
    const std::string target = project_path() + ".copy.flp";
    for (auto _ : state) {
        std::string error;
        if (copy_project_file(project_path(), target, strip, error) < 0) state.SkipWithError(error.c_str());
        // Deleting the copy is kept out of the time, and it makes the next iteration start without
        // a target file.
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    // The throughput counts the nominal event size, leaving out the file headers and the last
    // round's overshoot.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(EVENT_BYTES));
}

void BM_copy_project_clean(benchmark::State& state) { copy_with_strip(state, 2); }
void BM_copy_project_plain(benchmark::State& state) { copy_with_strip(state, 0); }

}  // namespace

BENCHMARK(BM_copy_project_clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_project_plain)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    project_path();  // written before any timing
    // The result is held so that the source project can be removed after the benchmarks have
    // finished with it.
    const int rc = run_with_ratios(argc, argv, {{"BM_copy_project_clean", "BM_copy_project_plain"}});
    std::remove(project_path().c_str());
    return rc;
}
