// The recorder of the audio passing through the owner instance: a lock-free
// ring filled by the audio thread and a writer thread that drains it into a
// 32-bit float stereo WAV file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

constexpr uint64_t RING_FLOATS = 0x400000;  // 16 MiB of interleaved L, R
constexpr uint64_t RING_MASK = RING_FLOATS - 1;
// 536,870,872 frames x 8 bytes = 0xFFFFFEC0 keeps the data and RIFF sizes within 32 bits.
constexpr uint64_t MAX_WAV_FRAMES = 0x1FFFFFD8;
constexpr uint32_t MAX_WAV_DATA_BYTES = 0xFFFFFEC0;

struct RecordLimits {
    double max_seconds = 600;
    double idle_seconds = 30;  // 0: never stop for idleness
    uint64_t min_free_mb = 1024;
};

struct RecorderStatus {
    bool active = false;
    std::string path;
    double seconds = 0;
    uint64_t frames = 0;
    uint64_t dropped = 0;
    std::string auto_stop_reason;
    // Frames of every block the audio thread handed over since the start, kept
    // or dropped: where the recording's first sample sits in the song is the
    // play head's time minus these, whatever the writer has passed on yet.
    uint64_t received = 0;
    double received_seconds = 0;
};

// The ring and its counters. The audio thread alone writes `write_index` and the
// cells ahead of the reader; the writer thread alone advances `read_index`.
struct RecorderRing {
    std::unique_ptr<float[]> cells{new float[RING_FLOATS]()};
    std::atomic<uint64_t> write_index{0};  // counts floats, never reset
    std::atomic<uint64_t> read_index{0};
    std::atomic<uint64_t> frames_written{0};
    std::atomic<uint64_t> dropped_frames{0};
    std::atomic<uint64_t> received_frames{0};  // kept or dropped, counted as they arrive
};

// Copies one block into the ring, or drops it whole (and counts it) when it does not fit.
void ring_push(RecorderRing& ring, const float* left, const float* right, uint32_t frames);

// Writes what is pending to `file`, at most up to `frame_limit` frames in all.
// False when the limit cut the data or the file took less than asked; then
// everything pending is discarded.
bool ring_drain(RecorderRing& ring, std::FILE* file, uint64_t frame_limit);

// Audio thread: never locks, allocates or makes a system call.
// `right` is null for a mono input; `playing` is 1, 0, or -1 without a transport.
void recorder_push(const float* left, const float* right, uint32_t frames, int32_t playing);

bool recorder_start(const std::string& path, const RecordLimits& limits, std::string& error);
RecorderStatus recorder_status();

// Stops a running recording; 0 (outputs untouched) when nothing was recording.
// Each output may be null.
uint64_t recorder_stop(std::string* path, double* seconds, uint64_t* dropped);

// Ends the writer thread and closes the file, if any.
void recorder_close();

// MiB available on the volume of the path's folder; all ones when unknown.
uint64_t free_disk_mb(const std::string& path);

// Seeks to 0 and writes the 44-byte header of a float stereo WAV of `frames` frames.
void write_float_wav_header(std::FILE* file, uint64_t frames, double rate);

// The native method record_start: "" on success, else the error text (it raises
// nothing). A negative idle_seconds means never stop for idleness.
std::string record_start(const std::string& path, double max_seconds, double idle_seconds, uint64_t min_free_mb);

// The native method record_stop: an empty path and zeros when nothing ran.
struct RecordStopResult {
    std::string path;
    uint64_t frames = 0;
    double seconds = 0;
    uint64_t dropped = 0;
};
RecordStopResult record_stop();

// Tests stand in their own free-space query; null restores free_disk_mb.
void recorder_set_free_disk_query(uint64_t (*query)(const std::string& path));
