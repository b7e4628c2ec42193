// The audio thread: stereo float blocks through every instance, in real time.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "devhost/engine/engine_image.h"
#include "devhost/host.h"
#include "devhost/song_render.h"

namespace {

std::thread audio_thread;
std::atomic<bool> audio_running{false};

// The master bus as the plug-in in a master slot hears it: the song while
// the simulated transport plays, plus the test tone when asked for.
bool fill_block(const HostOptions& o, uint64_t start_frame, std::vector<float>& l, std::vector<float>& r) {
    bool playing = song_render_block(start_frame, o.sample_rate, l.data(), r.data(), o.block_frames);
    if (o.tone)
        for (uint32_t i = 0; i < o.block_frames; ++i) {
            // The phase comes from the absolute frame number, not from the block's start, so the
            // sine runs on without a click at block borders.
            float v = 0.25f * std::sin(2.0 * M_PI * 440.0 * double(start_frame + i) / o.sample_rate);
            l[i] += v;
            r[i] += v;
        }
    return playing;
}

void audio_loop(Host* host) {
    const HostOptions& o = host->options;
    // Allocated once and never resized, because the CLAP buffers below keep raw pointers into
    // these vectors.
    std::vector<float> in_l(o.block_frames), in_r(o.block_frames), out_l(o.block_frames), out_r(o.block_frames);
    float* in_ptrs[2] = {in_l.data(), in_r.data()};
    float* out_ptrs[2] = {out_l.data(), out_r.data()};
    clap_audio_buffer_t in{in_ptrs, nullptr, 2, 0, 0};
    clap_audio_buffer_t out{out_ptrs, nullptr, 2, 0, 0};
    clap_event_transport_t transport{};
    transport.header.size = sizeof transport;
    transport.flags = o.playing ? uint32_t(CLAP_TRANSPORT_IS_PLAYING) : 0u;
    clap_process_t p{};
    p.frames_count = o.block_frames;
    p.transport = &transport;
    p.audio_inputs = &in;
    p.audio_outputs = &out;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;

    auto block = std::chrono::duration<double>(o.block_frames / o.sample_rate);
    auto next = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    while (audio_running.load()) {
        bool playing = fill_block(o, frame, in_l, in_r);
        // Worked out anew for each block: the option forces playing, otherwise the song decides.
        transport.flags = (o.playing || playing) ? uint32_t(CLAP_TRANSPORT_IS_PLAYING) : 0u;
        engine_read_automation();
        p.steady_time = static_cast<int64_t>(frame);
        // Instances run one after another on the same input and share one output pair, so each may
        // overwrite what the one before it wrote.
        for (auto& inst : host->instances) inst->plugin->process(inst->plugin, &p);
        song_block_heard();
        frame += o.block_frames;
        // The deadline moves on from the previous deadline, not from the current time, so late
        // wake-ups don't add up; after a slow block the sleeps return at once until the loop has
        // caught up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

void start_audio_thread(Host& host) {
    // Must come before the thread starts, or the loop could see false and end at once.
    audio_running.store(true);
    audio_thread = std::thread(audio_loop, &host);
}

void stop_audio_thread() {
    // The loop checks the flag once per block, so the join can last for the block in progress and
    // its sleep.
    audio_running.store(false);
    if (audio_thread.joinable()) audio_thread.join();
}
