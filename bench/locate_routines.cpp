// Locating the playlist, channel, plugin lookup, mixer, piano-roll,
// automation, channel rack filter and export routines in an engine image of FL's size (64 MiB), against one memchr pass
// per pattern over the same image: the least any byte-pattern search costs.
#include <cstring>
#include <string>

#include "bench/ratio_reporter.h"
#include "devhost/engine/engine_image.h"
#include "engine/audio_export.h"
#include "engine/automation_clips.h"
#include "engine/channel_filter.h"
#include "engine/channels.h"
#include "engine/mixer_inserts.h"
#include "engine/piano_roll.h"
#include "engine/playlist_clips.h"
#include "plugins/plugin_lookup.h"

namespace {

constexpr size_t ENGINE_BYTES = 64u << 20;
// The first bytes of the patterns the locators search the whole image for.
const uint8_t FIRST_BYTES[] = {0x48, 0x48, 0x55, 0x48, 0x55, 0x83, 0x83, 0x53, 0x55, 0x81, 0x53, 0x55, 0x48, 0x48, 0x48,
                               0x55, 0x48, 0x48, 0x41, 0x48, 0x48};

// The static initialiser runs once per process, so both benchmarks work on the same image
// whichever runs first. They call this ahead of their timed loops, which keeps the building out of
// the figures.
void build_engine() {
    static bool built = [] {
        EngineImageOptions options;
        options.padding = ENGINE_BYTES - (1u << 20);
        std::string error;
        return build_engine_image(options, error);
    }();
    (void)built;
}

// Forgets the earlier lookups before resolving again, so that an iteration pays for the searches
// instead of reusing what the previous one found. A locator added below needs its forget call up
// here too.
void locate_everything() {
    forget_playlist_lookups();
    forget_channel_lookups();
    forget_plugin_lookups();
    forget_mixer_lookups();
    forget_piano_roll_lookup();
    forget_automation_lookups();
    forget_channel_filter_lookups();
    forget_export_lookup();
    std::string error;
    benchmark::DoNotOptimize(resolve_playlist_routines(error));
    // The path names no real file, as the call is made for its lookups and not for a channel. The
    // slot preset below works the same way.
    benchmark::DoNotOptimize(create_sampler_channel("/nonexistent/a.wav", error));  // locates the Sampler routines
    benchmark::DoNotOptimize(resolve_channel_plugin_lookup(error));
    benchmark::DoNotOptimize(resolve_mixer_plugin_lookup(error));
    benchmark::DoNotOptimize(mixer_track_limit());
    benchmark::DoNotOptimize(resolve_mixer_track_routine(error));
    benchmark::DoNotOptimize(load_mixer_slot_preset(1, 0, "/nonexistent/a.fst", error));  // the slot loader
    benchmark::DoNotOptimize(locate_pr_script_runner().runner);
    benchmark::DoNotOptimize(resolve_automation_routines(error));
    benchmark::DoNotOptimize(resolve_channel_filter_routines(error));
    benchmark::DoNotOptimize(resolve_export_routine(error));
}

void BM_locate_routines(benchmark::State& state) {
    build_engine();
    for (auto _ : state) locate_everything();
    std::string error;
    // A search that fails early could pass for a fast one, so five of the locators are asked again
    // after the timing, and a failure among them marks the run as an error.
    if (!resolve_mixer_track_routine(error) || !locate_pr_script_runner().runner || !resolve_automation_routines(error) ||
        !resolve_channel_filter_routines(error) || !resolve_export_routine(error))
        state.SkipWithError("not located");
}

void BM_memchr_per_pattern(benchmark::State& state) {
    build_engine();
    auto* base = reinterpret_cast<const uint8_t*>(engine_image_base());
    const size_t size = engine_image_size();
    for (auto _ : state) {
        size_t hits = 0;
        // Bytes that occur several times in the list are scanned for each time, since the baseline
        // is one pass per pattern.
        for (uint8_t first : FIRST_BYTES) {
            // Resumes one byte behind each hit until the whole image is covered. After a hit on
            // the last byte the remaining length is 0, memchr returns null and the loop ends.
            for (const uint8_t* p = base; (p = static_cast<const uint8_t*>(std::memchr(p, first, base + size - p)));
                 ++p)
                ++hits;
        }
        // Using the count keeps the compiler from removing the scan.
        benchmark::DoNotOptimize(hits);
    }
}

}  // namespace

BENCHMARK(BM_locate_routines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_per_pattern)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The first name is measured against the second, and both must match the functions registered
    // above.
    return run_with_ratios(argc, argv, {{"BM_locate_routines", "BM_memchr_per_pattern"}});
}
