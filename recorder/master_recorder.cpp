/*
 * Records stereo float audio into a WAV file without making the audio thread wait for the disk.
 * recorder_push copies blocks into a ring, a writer thread drains it into the file about every 20
 * ms, and starting, stopping and status share one mutex. The ring's indices count floats and keep
 * growing; they are masked only to reach a cell. The header is first written for zero frames and
 * rewritten with the real count at the end. When the writer stops by itself, its thread and file
 * remain until the next recorder_stop or recorder_start cleans them up.
 */
#include "recorder/master_recorder.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/host_state.h"
#include "core/log.h"
#include "platform/disk.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct MasterRecorder {
    RecorderRing ring;
    // The gate for recorder_push: set by recorder_start, cleared by recorder_stop or by the writer
    // when it ends.
    std::atomic<uint8_t> recording{0};
    std::atomic<uint8_t> stop{0};
    // Set only after auto_stop_reason is complete, so whoever sees the flag can read the text.
    std::atomic<uint8_t> reason_set{0};
    // Set from the start until the writer has finished the file and named its
    // reason: a recording that stopped by itself reads as active until then.
    std::atomic<uint8_t> writing{0};
    // The writer treats every value but 0 as playing, so the initial -1 does not count as idle
    // time.
    std::atomic<int32_t> playing{-1};
    std::atomic<uint64_t (*)(const std::string&)> free_disk_query{nullptr};
    std::mutex mutex;  // start, status and stop; the writer never takes it
    // Used by the writer while it runs, so it may be closed only after the join.
    std::FILE* file = nullptr;
    std::thread writer;
    std::string path;
    RecordLimits limits;
    std::string auto_stop_reason;

    // Should the module go away without a stop, the writer must not outlive it.
    ~MasterRecorder() {
        stop.store(1);
        if (writer.joinable()) writer.join();
        if (file) std::fclose(file);
    }
};

// Built when the module loads, so that the audio thread never allocates the ring.
MasterRecorder the_recorder;

MasterRecorder& master_recorder() { return the_recorder; }

uint64_t free_mb(MasterRecorder& r, const std::string& path) {
    // Loaded once, so that a change from another thread cannot fall between the null test and the
    // call.
    uint64_t (*query)(const std::string&) = r.free_disk_query.load();
    return query ? query(path) : free_disk_mb(path);
}

// Writes the lowest byte first whatever the host's byte order: 44100 (0xAC44) in four bytes
// becomes 44 AC 00 00.
void put_le(unsigned char* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t frame_limit(double max_seconds, double rate) {
    const double frames = max_seconds * rate;
    // Written as a negation so that NaN also gives 0. The cap is applied before the cast, as
    // casting a double that is too large is undefined. 10 s at 44100 Hz gives 441000 frames.
    if (!(frames > 0)) return 0;
    return frames >= double(MAX_WAV_FRAMES) ? MAX_WAV_FRAMES : static_cast<uint64_t>(frames);
}

void sleep_until_ms(Clock::time_point t) {
    // Rounds up, so a remaining 0.4 ms sleeps 1 ms rather than waking early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
    if (left.count() > 0) std::this_thread::sleep_for(left);
}

// One recording's writer: drains every 20 ms until stopped or a limit is hit.
void writer_main(MasterRecorder& r) {
    const double rate = host_sample_rate();
    const RecordLimits limits = r.limits;
    const uint64_t limit = frame_limit(limits.max_seconds, rate);
    Clock::time_point last_playing = Clock::now();
    // Set 10 s back, beyond the 5 s interval, so the first pass checks the disk at once.
    Clock::time_point last_disk_check = last_playing - std::chrono::seconds(10);
    std::string reason;
    while (!r.stop.load()) {
        if (!ring_drain(r.ring, r.file, limit)) {
            // ring_drain returns false for both cases; fewer frames than the limit means that the
            // write itself fell short.
            reason = r.ring.frames_written.load() < limit ? "could not write to the file (disk full?)"
                                                          : "reached the maximum length";
            break;
        }
        const Clock::time_point now = Clock::now();
        if (r.playing.load() != 0) {
            last_playing = now;
        } else if (limits.idle_seconds > 0 &&
                   std::chrono::duration<double>(now - last_playing).count() > limits.idle_seconds) {
            reason = "playback was stopped for " + std::to_string(static_cast<long long>(limits.idle_seconds)) + " s";
            break;
        }
        if (now - last_disk_check > std::chrono::seconds(5)) {
            if (free_mb(r, r.path) < limits.min_free_mb) {
                reason = "the disk has less than " + std::to_string(limits.min_free_mb) + " MB free";
                break;
            }
            last_disk_check = now;
        }
        sleep_until_ms(Clock::now() + std::chrono::milliseconds(20));
    }
    // Closes the gate before the last drain, so the ring is not refilled by later blocks.
    r.recording.store(0);
    // Only a requested stop saves what is still in the ring. After an automatic stop the remainder
    // is left out.
    if (reason.empty()) ring_drain(r.ring, r.file, limit);
    write_float_wav_header(r.file, r.ring.frames_written.load(), rate);
    std::fflush(r.file);
    if (!reason.empty()) {
        r.auto_stop_reason = reason;
        r.reason_set.store(1);
        log_line("recording stopped automatically: " + reason + " (" + r.path + ")");
    }
    // Must come last: recorder_status shows the reason only once this is 0, and by then the header
    // and text are finished.
    r.writing.store(0);
}

double seconds_of(uint64_t frames) {
    const double rate = host_sample_rate();
    return rate > 0 ? double(frames) / rate : 0.0;
}

}  // namespace

// Built for one pushing thread and one draining thread: each side stores its own index and only
// reads the other's. It neither locks nor allocates.
void ring_push(RecorderRing& ring, const float* left, const float* right, uint32_t frames) {
    const uint64_t w = ring.write_index.load(std::memory_order_relaxed);
    // With 1000 floats waiting, RING_FLOATS - 1000 are free. The acquire pairs with the release in
    // ring_drain, so cells are reused only after they have been read.
    const uint64_t free_floats = ring.read_index.load(std::memory_order_acquire) - w + RING_FLOATS;
    ring.received_frames.fetch_add(frames, std::memory_order_relaxed);
    // A block that does not fit is dropped whole, never cut: 512 frames need 1024 free floats. The
    // loss is counted in dropped_frames.
    if (free_floats < 2 * uint64_t(frames)) {
        ring.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    // Mono input is written to both channels.
    if (!right) right = left;
    float* cells = ring.cells.get();
    const uint64_t at = w & RING_MASK;
    if (at + 2 * uint64_t(frames) <= RING_FLOATS) {
        // The common case, without the wrap: a plain interleaving copy.
        float* out = cells + at;
        for (uint32_t i = 0; i < frames; ++i) out[2 * i] = left[i], out[2 * i + 1] = right[i];
    } else {
        for (uint32_t i = 0; i < frames; ++i) {
            cells[(w + 2 * uint64_t(i)) & RING_MASK] = left[i];
            cells[(w + 2 * uint64_t(i) + 1) & RING_MASK] = right[i];
        }
    }
    // Published after the cells are filled; the release order keeps the writer from seeing the new
    // index before the samples.
    ring.write_index.store(w + 2 * uint64_t(frames), std::memory_order_release);
}

// Writes all waiting samples, and returns false once the frame limit cuts them short or the file
// takes less than it was given.
bool ring_drain(RecorderRing& ring, std::FILE* file, uint64_t frame_limit) {
    uint64_t read = ring.read_index.load(std::memory_order_relaxed);
    const uint64_t write = ring.write_index.load(std::memory_order_acquire);
    while (read != write) {
        const uint64_t at = read & RING_MASK;
        // Goes at most to the end of the ring; data that wraps around is written by the next pass
        // of the loop.
        const uint64_t chunk = std::min(write - read, RING_FLOATS - at);
        const uint64_t written = ring.frames_written.load(std::memory_order_relaxed);
        // Frames left, in floats: a limit of 1000 with 900 written allows 200. Reaching the limit
        // exactly still returns true; the next waiting sample then finds an allowance of 0 and
        // returns false.
        const uint64_t allowance = written < frame_limit ? 2 * (frame_limit - written) : 0;
        const uint64_t count = std::min(chunk, allowance);
        const size_t stored = count ? std::fwrite(ring.cells.get() + at, 4, count, file) : 0;
        ring.frames_written.fetch_add(stored / 2, std::memory_order_relaxed);
        if (allowance < chunk || stored < count) {
            // Discards everything that was waiting, including what was not written.
            ring.read_index.store(write, std::memory_order_release);
            return false;
        }
        read += count;
        ring.read_index.store(read, std::memory_order_release);
    }
    return true;
}

void recorder_push(const float* left, const float* right, uint32_t frames, int32_t playing) {
    MasterRecorder& r = master_recorder();
    // Stored even when nothing is recorded or there is no audio, so the writer's idle check sees
    // the current transport state.
    r.playing.store(playing, std::memory_order_relaxed);
    if (!r.recording.load(std::memory_order_acquire) || !left) return;
    ring_push(r.ring, left, right, frames);
}

void write_float_wav_header(std::FILE* file, uint64_t frames, double rate) {
    const uint64_t bytes = frames * 8;
    // The WAV size fields have 32 bits, so the size is capped; a frame is two 4-byte floats, 8
    // bytes.
    const uint32_t data_size = bytes > MAX_WAV_DATA_BYTES ? MAX_WAV_DATA_BYTES : uint32_t(bytes);
    const uint32_t sample_rate = rate > 0 && rate < 4294967296.0 ? uint32_t(rate) : 0;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 of header minus 8 gives the 36.
    put_le(h + 4, data_size + 36, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    // Format tag 3 is IEEE float; the fields after it are 2 channels, sample rate, bytes per
    // second, 8 bytes per frame and 32 bits per sample.
    put_le(h + 20, 3, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, sample_rate, 4);
    put_le(h + 28, sample_rate * 8, 4);
    put_le(h + 32, 8, 2);
    put_le(h + 34, 32, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_size, 4);
    file_seek64(file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file);
    // Back to the end, so that samples written next follow the audio and do not overwrite it.
    file_seek64(file, 0, SEEK_END);
}

uint64_t free_disk_mb(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    // Keeps the separator, so "C:\a.wav" gives the root "C:\" and not "C:". A bare file name means
    // the current folder.
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
    uint64_t bytes = 0;
    // Unknown free space counts as unlimited, so a failed query neither refuses nor ends a
    // recording.
    if (!disk_free_bytes(folder, bytes)) return UINT64_MAX;
    return bytes >> 20;
}

// The order is fixed: ask the writer to stop, wait for it, then close its file. Callers hold the
// mutex, which cannot deadlock because the writer never takes it. A repeated call finds nothing
// left to do.
void recorder_close() {
    MasterRecorder& r = master_recorder();
    r.stop.store(1);
    if (r.writer.joinable()) r.writer.join();
    if (r.file) std::fclose(r.file);
    r.file = nullptr;
}

bool recorder_start(const std::string& path, const RecordLimits& limits, std::string& error) {
    MasterRecorder& r = master_recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.recording.load())
        return error = "already recording to " + r.path + "; stop it with fl_record_stop first", false;
    // A recording that ended by itself still has a joinable thread, and assigning a new
    // std::thread over that would terminate the program.
    recorder_close();
    // The positive form also refuses NaN.
    if (!(limits.max_seconds > 0 && limits.max_seconds <= 14400))
        return error = "max_seconds must be between 1 and 14400", false;
    if (free_mb(r, path) < limits.min_free_mb)
        return error = "not enough free disk space next to " + path + " (needs " + std::to_string(limits.min_free_mb) +
                       " MB)",
               false;
    std::FILE* file = open_file_utf8(path, "wb");
    if (!file) return error = "cannot write " + path, false;
    // Unbuffered: the writer's few large writes go straight to the file, so a
    // short write shows at once.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // Reserves the first 44 bytes, so that the audio starts behind the header.
    write_float_wav_header(file, 0, host_sample_rate());
    r.file = file;
    r.path = path;
    r.limits = limits;
    r.auto_stop_reason.clear();
    r.reason_set.store(0);
    r.ring.frames_written.store(0);
    r.ring.dropped_frames.store(0);
    r.ring.received_frames.store(0);
    // Empties the ring of old samples by moving the read index, since write_index belongs to the
    // pushing thread. No writer is running at this point.
    r.ring.read_index.store(r.ring.write_index.load());
    r.stop.store(0);
    r.writing.store(1);
    // Opened only after the counters and indices are reset; blocks pushed before the thread starts
    // wait in the ring.
    r.recording.store(1);
    // The writer reads the file, path and limits without the mutex, so all of them must be set
    // before this line.
    r.writer = std::thread(writer_main, std::ref(r));
    log_line("recording master to " + path + " (max " + std::to_string(static_cast<long long>(limits.max_seconds)) +
             " s)");
    return true;
}

RecorderStatus recorder_status() {
    MasterRecorder& r = master_recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    RecorderStatus s;
    s.active = r.recording.load() != 0 || r.writing.load() != 0;
    s.path = r.path;
    s.frames = r.ring.frames_written.load();
    s.seconds = seconds_of(s.frames);
    s.dropped = r.ring.dropped_frames.load();
    s.received = r.ring.received_frames.load();
    s.received_seconds = seconds_of(s.received);
    // Held back while the recording is active, because the writer may still be finishing.
    if (r.reason_set.load() && !s.active) s.auto_stop_reason = r.auto_stop_reason;
    return s;
}

uint64_t recorder_stop(std::string* path, double* seconds, uint64_t* dropped) {
    MasterRecorder& r = master_recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Nothing to stop: returns 0 and leaves the out parameters untouched. A recording that ended
    // by itself still has its file open, so it passes here and reports its frames.
    if (!r.file && !r.writer.joinable()) return 0;
    r.recording.store(0);
    recorder_close();
    // Read after the join, so the count includes the writer's last drain.
    const uint64_t frames = r.ring.frames_written.load();
    if (path) *path = r.path;
    if (seconds) *seconds = seconds_of(frames);
    if (dropped) *dropped = r.ring.dropped_frames.load();
    log_line("recording stopped: " + std::to_string(frames) + " frames");
    return frames;
}

// Null restores the built-in free_disk_mb.
void recorder_set_free_disk_query(uint64_t (*query)(const std::string& path)) {
    master_recorder().free_disk_query.store(query);
}

std::string record_start(const std::string& path, double max_seconds, double idle_seconds, uint64_t min_free_mb) {
    // A negative idle time becomes 0, which turns the idle stop off because the writer tests for
    // more than 0.
    RecordLimits limits{max_seconds, idle_seconds < 0 ? 0.0 : idle_seconds, min_free_mb};
    std::string error;
    return recorder_start(path, limits, error) ? std::string() : error;
}

RecordStopResult record_stop() {
    RecordStopResult out;
    // When nothing was recorded, frames is 0 and the other fields keep the values they were
    // constructed with.
    out.frames = recorder_stop(&out.path, &out.seconds, &out.dropped);
    return out;
}
