// process() of the owner instance per 512-frame stereo block, against a plain
// memcpy of the same bytes.
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "clap/clap_abi.h"

// The entry point is linked into this program, so the plug-in is reached without loading a shared
// library.
extern "C" const clap_plugin_entry_t clap_entry;

namespace {

// At 512 frames, two channels of 4-byte floats make 4096 bytes copied per block.
constexpr uint32_t FRAMES = 512;

struct Buffers {
    std::vector<float> in_l = std::vector<float>(FRAMES, 0.5f), in_r = std::vector<float>(FRAMES, -0.5f);
    std::vector<float> out_l = std::vector<float>(FRAMES), out_r = std::vector<float>(FRAMES);
};

void BM_memcpy(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        std::memcpy(b.out_l.data(), b.in_l.data(), FRAMES * sizeof(float));
        std::memcpy(b.out_r.data(), b.in_r.data(), FRAMES * sizeof(float));
        // Exposing the pointers and clobbering memory makes the compiler treat the copies as
        // observed; otherwise it could drop them.
        benchmark::DoNotOptimize(b.out_l.data());
        benchmark::DoNotOptimize(b.out_r.data());
        benchmark::ClobberMemory();
    }
}

void BM_process(benchmark::State& state) {
    // The host record is static because the library may call this function several times while it
    // settles the iteration count, and the address stays valid throughout.
    static clap_host_t host{CLAP_VERSION_VALUE, nullptr, "bench", "", "", "1", nullptr, nullptr, nullptr,
                            [](const clap_host_t*) {}};
    auto* factory = static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_t* p = factory->create_plugin(factory, &host, "com.plivetfl.bridge");
    p->init(p);  // the owner: process also feeds the recorder
    Buffers b;
    float* ins[2] = {b.in_l.data(), b.in_r.data()};
    float* outs[2] = {b.out_l.data(), b.out_r.data()};
    // The buffers are 32-bit, so data64 is null. A constant_mask of 0 gives no hint that the input
    // is constant.
    clap_audio_buffer_t in{ins, nullptr, 2, 0, 0}, out{outs, nullptr, 2, 0, 0};
    clap_event_transport_t transport{};
    // No other flag is set, so the transport is playing but declares no tempo or song position.
    transport.flags = CLAP_TRANSPORT_IS_PLAYING;
    clap_process_t proc{0, FRAMES, &transport, &in, &out, 1, 1, nullptr, nullptr};
    for (auto _ : state) {
        p->process(p, &proc);
        benchmark::DoNotOptimize(b.out_l.data());
        benchmark::ClobberMemory();
    }
    // This pairs with create_plugin above, so repeated calls of the benchmark do not pile up
    // instances.
    p->destroy(p);
}

BENCHMARK(BM_memcpy);
BENCHMARK(BM_process);

}  // namespace

int main(int argc, char** argv) { return run_with_ratios(argc, argv, {{"BM_process", "BM_memcpy"}}); }
