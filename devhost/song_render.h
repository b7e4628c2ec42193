// The simulated FL's audio engine: one render of the project for the audio
// thread's playback, FL's export and everything that records the master.
// Voices (audio clips, Sampler notes, a synth channel's rendered notes) play
// through their channel's volume and pan into their mixer insert; inserts run
// their effect slots, fader, pan and stereo separation and feed the inserts
// they route to at the send levels, the master last. The Python project
// model publishes what to play; the render reads it without Python's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhost/song_effects.h"

constexpr int SONG_INSERTS = 127;
constexpr int SONG_SLOTS = 10;
constexpr double SONG_PPQ = 96.0;

struct SongSample {
    std::vector<float> frames;  // interleaved stereo
    double rate = 44100;
};

// One sound in song time: the sample from offset_s on at `rate` (1 is its
// own pitch) from start_tick to end_tick, then faded out over fade_s.
struct SongVoice {
    std::shared_ptr<const SongSample> sample;
    int insert = 0;
    double start_tick = 0, end_tick = 0, offset_s = 0, rate = 1, fade_s = 0.002;
    float gain_l = 1, gain_r = 1;  // the note's and its channel's volume and pan
    double start_s = 0, end_s = 0;  // from the tempo map, when published
};

struct SongRoute {
    int target = 0;
    float level = 1;  // linear send gain
};

struct SongInsert {
    int index = 0;
    float gain = 1;  // the fader as a linear gain; 0 while muted
    double pan = 0, sep = 0;  // -1..1: FL's pan and stereo separation (-1 mono)
    std::vector<SongRoute> routes;
    std::vector<SongEffect> effects;  // by slot
};

// A parameter's automation: normalised values at song ticks, straight lines between.
struct SongAutomation {
    int insert = 0, slot = 0, param = 0;
    std::vector<std::pair<double, double>> points;
};

// The tempo along the song: bpm at ticks, straight lines between; the
// seconds at each tick are summed once when published.
struct SongTempo {
    double base = 140;
    std::vector<std::pair<double, double>> points;
    std::vector<double> seconds;  // at whole ticks
    double bpm_at(double ticks) const;
    double seconds_at(double ticks) const;
    double ticks_at(double seconds) const;
};
SongTempo song_tempo(double base, std::vector<std::pair<double, double>> points, double end_ticks);

// One published state of the mix; inserts are in processing order (every
// source before the inserts it feeds), the master last.
struct SongMix {
    std::vector<SongVoice> voices;  // by start_s
    std::vector<SongInsert> inserts;
    std::vector<SongAutomation> automation;
    SongTempo tempo;
    double end_ticks = 0;
    int bridge_slot = -1;  // the master slot the plug-in sits in: what it hears
    std::vector<int> rows;  // the buses anything plays into, once published
    // Pattern mode: the current pattern's voices through the same mixer, looped
    // every end_ticks at the project's tempo; none in song mode.
    std::shared_ptr<SongMix> loop;
};

// A play head with its effects' state: the audio thread's, or an export's.
struct SongRenderer {
    double seconds = 0;
    std::vector<std::unique_ptr<SongEffectState>> states = std::vector<std::unique_ptr<SongEffectState>>(
        size_t(SONG_INSERTS) * SONG_SLOTS);
    std::vector<float> bus_l, bus_r;
    std::vector<char> fed;  // per bus: something played into it in this step
    std::vector<double> plain;
    std::vector<const SongVoice*> active;
};

// Renders `frames` of the master from the renderer's play head on and
// advances it. `live`: what the plug-in in its master slot hears (the master
// before that slot); otherwise the master's whole chain and fader, as FL
// exports. `meter`: raise the inserts' peak meters.
void song_render(const SongMix& mix, SongRenderer& r, double rate, float* left, float* right, uint32_t frames,
                 bool live, bool meter);

void song_set_sample(const std::string& key, std::vector<float> frames, double rate);
std::shared_ptr<const SongSample> song_sample(const std::string& key);
void song_drop_sample(const std::string& key);  // the voices published with it keep it
void song_publish(std::shared_ptr<SongMix> mix);
std::shared_ptr<const SongMix> song_mix();
void song_set_transport(bool playing, bool song_mode, double ticks);

// Called by the audio thread: renders the master bus of the next block into
// left and right and advances the song. Returns whether the song plays.
bool song_render_block(uint64_t frame, double sample_rate, float* left, float* right, uint32_t frames);

// Called by the audio thread once every instance has processed the block:
// the play head moves on to its end only then, so that the song position and
// what a plug-in on the master has heard always go together.
void song_block_heard();

// The live play head in ticks.
double song_position_ticks();

// The highest peak of an insert since the last read (post fader), per channel.
void song_take_peaks(int insert, float& left, float& right);

// FL's idle work on the main thread between jobs: the project's mix is
// published again when it changed, and the script console runs.
void fl_idle_from_python();

// Runs `wait` (the main loop's sleep) with Python's lock let go when this
// thread holds it, so that the render's Serum 2 threads work meanwhile.
void fl_wait_without_python(const std::function<void()>& wait);

// Registers the Python module "_devhost_audio" (before Python starts).
void register_song_module();
