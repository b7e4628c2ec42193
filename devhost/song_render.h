// The simulated FL's audio engine: the audio thread plays the playlist's
// audio clips through the mixer (faders, mutes, routes) into the master. The
// Python project model publishes what to play; the audio thread reads it
// without taking Python's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int SONG_INSERTS = 127;
constexpr double SONG_PPQ = 96.0;

struct SongSample {
    std::vector<float> frames;  // interleaved stereo
    double rate = 44100;
};

struct SongClip {
    std::shared_ptr<const SongSample> sample;
    double pos = 0, length = 0, offset = 0;  // ticks
    int insert = 0;
};

struct SongRoute {
    int target = 0;
    float level = 1;
};

struct SongInsert {
    int index = 0;
    float gain = 1;  // the fader as a linear gain; 0 while muted
    std::vector<SongRoute> routes;
};

// One published state of the mix; inserts are in processing order (every
// source before the inserts it feeds), the master last.
struct SongMix {
    std::vector<SongClip> clips;
    std::vector<SongInsert> inserts;
};

void song_set_sample(const std::string& key, std::vector<float> frames, double rate);
bool song_set_mix(std::vector<SongClip> clips, std::vector<SongInsert> inserts,
                  const std::vector<std::string>& clip_keys, std::string& error);
void song_set_transport(bool playing, bool song_mode, double ticks, double tempo);

// Called by the audio thread: renders the master bus of the next block into
// left and right (pre master fader, as a plug-in in a master slot hears it)
// and advances the song. Returns whether the song plays.
bool song_render_block(uint64_t frame, double sample_rate, float* left, float* right, uint32_t frames);

// The highest peak of an insert since the last read (post fader), per channel.
void song_take_peaks(int insert, float& left, float& right);

// FL's idle work on the main thread between jobs: the project's mix is
// published again when it changed, and the script console runs.
void fl_idle_from_python();

// Registers the Python module "_devhost_audio" (before Python starts).
void register_song_module();
