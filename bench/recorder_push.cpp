// What the audio thread pays per block for the recorder, against copying the
// same block once.
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "recorder/master_recorder.h"

namespace {

constexpr uint32_t FRAMES = 512;

void BM_ring_push_512(benchmark::State& state) {
    static RecorderRing ring;
    std::vector<float> l(FRAMES, 0.25f), r(FRAMES, -0.25f);
    for (auto _ : state) {
        ring_push(ring, l.data(), r.data(), FRAMES);
        // Stand in for the writer so the ring never fills.
        ring.read_index.store(ring.write_index.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

void BM_memcpy_512_stereo(benchmark::State& state) {
    std::vector<float> l(FRAMES, 0.25f), r(FRAMES, -0.25f), out(2 * FRAMES);
    for (auto _ : state) {
        std::memcpy(out.data(), l.data(), FRAMES * 4);
        std::memcpy(out.data() + FRAMES, r.data(), FRAMES * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The call as process() makes it while nothing records.
void BM_recorder_push_idle(benchmark::State& state) {
    std::vector<float> l(FRAMES, 0.25f), r(FRAMES, -0.25f);
    for (auto _ : state) recorder_push(l.data(), r.data(), FRAMES, 1);
}

}  // namespace

BENCHMARK(BM_ring_push_512);
BENCHMARK(BM_memcpy_512_stereo);
BENCHMARK(BM_recorder_push_idle);

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, {{"BM_ring_push_512", "BM_memcpy_512_stereo"}});
}
