/*
 * Covers the path of recorded audio from the callback-style recorder_push through a ring buffer
 * and a writer to a WAV file. The ring and header functions are tested alone first; the fixture
 * tests then run the process-wide recorder, whose writer works in the background, so they poll its
 * status for automatic stops. A recording goes through start, pushes and stop, and one that ended
 * by itself still keeps its path and frames until a stop or the next start. Files are read back
 * and compared with the samples pushed and with the header's arithmetic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/host_state.h"
#include "core/log.h"
#include "platform/disk.h"
#include "recorder/master_recorder.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

// Holds the header fields as stored and the samples as found, so that a test can compare what the
// header claims with what the file contains.
struct WavFile {
    uint32_t riff_size = 0, format = 0, channels = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::vector<float> samples;  // interleaved
    size_t file_size = 0;
};

uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v = 0;
    // Builds the number from the highest byte down, as WAV stores the lowest first: 44 AC 00 00 in
    // hex gives 0xAC44, which is 44100. The cast to uint8_t stops bytes above 127 from being
    // sign-extended over the others.
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
    return v;
}

WavFile read_recording(const std::string& path) {
    const std::string b = read_bytes(path);
    WavFile w;
    w.file_size = b.size();
    // A file without a full header yields zeros in the other fields, so the caller's expectations
    // fail instead of reading past the end.
    if (b.size() < 44) return w;
    w.riff_size = u32_at(b, 4);
    // Format and channel count have 16 bits each. Four bytes are read and the upper half, which
    // belongs to the next field, is masked off.
    w.format = u32_at(b, 20) & 0xFFFF;
    w.channels = u32_at(b, 22) & 0xFFFF;
    w.rate = u32_at(b, 24);
    w.byte_rate = u32_at(b, 28);
    w.data_size = u32_at(b, 40);
    // The count comes from the file's size, not from data_size, so a wrong header cannot hide
    // missing or surplus samples.
    w.samples.resize((b.size() - 44) / 4);
    if (!w.samples.empty()) std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 4);
    return w;
}

// Pushes `frames` frames of a ramp (left = n, right = -n) in blocks.
void push_ramp(uint64_t& n, uint64_t frames, int32_t playing = 1, uint32_t block = 4096) {
    std::vector<float> l(block), r(block);
    while (frames > 0) {
        // The last block may be shorter. n belongs to the caller and goes on across calls, so
        // successive pushes make one unbroken ramp in which a lost or repeated frame shows as a
        // wrong value. Floats hold these whole numbers exactly up to 16777216.
        const uint32_t count = uint32_t(std::min<uint64_t>(block, frames));
        for (uint32_t i = 0; i < count; ++i) l[i] = float(n + i), r[i] = -float(n + i);
        recorder_push(l.data(), r.data(), count, playing);
        n += count;
        frames -= count;
    }
}

RecorderStatus wait_for_auto_stop() {
    // The limit keeps a recorder that never stops from hanging the test run. On timeout the
    // returned status is still active and has no stop reason, which the callers' checks catch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    RecorderStatus s = recorder_status();
    while (s.active && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = recorder_status();
    }
    return s;
}

bool log_has(const std::string& text) {
    // Starting from 0 searches all lines the ring still holds, including those of earlier tests,
    // so the text has to be specific enough to belong to the caller's recording.
    uint64_t mark = 0;
    for (const std::string& line : log_lines_since(mark))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

int free_disk_calls = 0;
// The first query, made by the start, finds plenty of space and later ones find 10 MB. That lets a
// recording begin and then run short. The counter must be back at 0 before each use.
uint64_t plenty_then_little(const std::string&) { return ++free_disk_calls == 1 ? 5000 : 10; }
uint64_t little(const std::string&) { return 10; }

// The recorder, the sample rate and the disk query are shared by the process, so each test begins
// from known values and leaves nothing running.
class Recorder : public testing::Test {
protected:
    void SetUp() override {
        private_folder();
        set_sample_rate(44100);
        recorder_set_free_disk_query(nullptr);
        free_disk_calls = 0;
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, perhaps in the middle of a recording, which would
        // make the next start fail. With nothing running this call does nothing.
        recorder_stop(nullptr, nullptr, nullptr);
        recorder_set_free_disk_query(nullptr);
    }
    // By default the idle limit is 30 s, longer than the short recordings here need, and 0 MB
    // makes no demand on the disk.
    RecordLimits limits(double max_seconds, double idle_seconds = 30, uint64_t min_free_mb = 0) {
        return RecordLimits{max_seconds, idle_seconds, min_free_mb};
    }
};

}  // namespace

TEST(RecorderWav, HeaderArithmetic) {
    struct Case {
        uint64_t frames;
        double rate;
        uint32_t data_size, rate_field;
    };
    // A frame is two floats, 8 bytes, so 441000 frames give 3528000. The rate loses its fraction.
    // The size field has 32 bits, so frames above MAX_WAV_FRAMES are cut to that maximum:
    // 536870872 frames give 0xFFFFFEC0, which leaves room for the 36 bytes added next.
    const Case cases[] = {
        {441000, 44100, 3528000, 44100},
        {0, 48000.7, 0, 48000},
        {MAX_WAV_FRAMES, 48000, 0xFFFFFEC0u, 48000},
        {MAX_WAV_FRAMES + 1000, 48000, 0xFFFFFEC0u, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::string path = path_in_folder("header.wav");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        write_float_wav_header(f, c.frames, c.rate);
        std::fclose(f);
        const std::string b = read_bytes(path);
        ASSERT_EQ(b.size(), 44u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(b.substr(36, 4), "data");
        const WavFile w = read_recording(path);
        // The RIFF size counts what follows its own field: the samples plus the 36 remaining bytes
        // of the 44-byte header.
        EXPECT_EQ(w.riff_size, c.data_size + 36);
        EXPECT_EQ(u32_at(b, 16), 16u);
        EXPECT_EQ(w.format, 3u);
        EXPECT_EQ(w.channels, 2u);
        EXPECT_EQ(w.rate, c.rate_field);
        EXPECT_EQ(w.byte_rate, c.rate_field * 8);
        // Two 16-bit fields read as one number: 8 bytes per frame in the lower half and 32 bits
        // per sample in the upper.
        EXPECT_EQ(u32_at(b, 32), 32u << 16 | 8u);
        EXPECT_EQ(w.data_size, c.data_size);
    }
}

TEST(RecorderRing, DropsAWholeBlockThatDoesNotFit) {
    RecorderRing ring;
    std::vector<float> block(4096, 0.5f);
    // 511 blocks of 8192 floats and 4095 mono frames, which also take two floats each, make
    // 4194302. The ring holds 4194304, so one frame still fits.
    for (int i = 0; i < 511; ++i) ring_push(ring, block.data(), block.data(), 4096);
    ring_push(ring, block.data(), nullptr, 4095);  // two floats stay free
    const uint64_t before = ring.write_index.load();
    EXPECT_EQ(before, RING_FLOATS - 2);
    ring_push(ring, block.data(), block.data(), 4096);
    EXPECT_EQ(ring.dropped_frames.load(), 4096u);
    // A block is stored whole or not at all; writing the one frame that fits would put a cut in
    // the middle of a block.
    EXPECT_EQ(ring.write_index.load(), before);
    ring_push(ring, block.data(), block.data(), 1);
    // The last two floats are usable. The index goes on to RING_FLOATS instead of returning to 0,
    // which is how a full ring differs from an empty one, where both indices are equal.
    EXPECT_EQ(ring.write_index.load(), RING_FLOATS);
    EXPECT_EQ(ring.dropped_frames.load(), 4096u);
    // A dropped block still arrived: the frames after it sit that much later in the song.
    EXPECT_EQ(ring.received_frames.load(), 511u * 4096 + 4095 + 4096 + 1);
}

TEST(RecorderRing, WrapKeepsTheOrderAndMonoFillsBothChannels) {
    RecorderRing ring;
    // Both indices move together, so the ring counts as empty. The first push needs 10 floats: 6
    // fit before the end and 4 go to the start of the array.
    ring.write_index = ring.read_index = RING_FLOATS - 6;  // three frames before the end of the array
    const float left[5] = {1, 2, 3, 4, 5}, right[5] = {-1, -2, -3, -4, -5};
    ring_push(ring, left, right, 5);
    ring_push(ring, left, nullptr, 2);
    const std::string path = path_in_folder("wrap.raw");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // 7 frames are below the limit of 1000, so the drain takes everything and reports success.
    EXPECT_TRUE(ring_drain(ring, f, 1000));
    std::fclose(f);
    const std::string b = read_bytes(path);
    std::vector<float> got(b.size() / 4);
    std::memcpy(got.data(), b.data(), b.size());
    EXPECT_EQ(got, (std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 1, 1, 2, 2}));
    EXPECT_EQ(ring.frames_written.load(), 7u);
    EXPECT_EQ(ring.read_index.load(), ring.write_index.load());
}

TEST(RecorderRing, DrainFailsAtTheLimitAndOnAShortWrite) {
    std::vector<float> block(100, 0.25f);
    {
        RecorderRing ring;
        ring_push(ring, block.data(), block.data(), 100);
        std::FILE* f = std::fopen(path_in_folder("limit.raw").c_str(), "wb");
        // 60 of the 100 frames are allowed, which is 480 bytes. The drain returns false to tell
        // its caller that the recording is over.
        EXPECT_FALSE(ring_drain(ring, f, 60));
        std::fclose(f);
        EXPECT_EQ(ring.frames_written.load(), 60u);
        EXPECT_EQ(ring.read_index.load(), ring.write_index.load());  // the rest is discarded
        EXPECT_EQ(read_bytes(path_in_folder("limit.raw")).size(), 480u);
    }
    {
        RecorderRing ring;
        ring_push(ring, block.data(), block.data(), 100);
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        // Writes to /dev/full fail for lack of space. Without a buffer the failure appears in the
        // write itself; with one it could stay hidden until the file is closed.
        std::setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_FALSE(ring_drain(ring, full, 1000));
        std::fclose(full);
        EXPECT_EQ(ring.frames_written.load(), 0u);
    }
}

TEST_F(Recorder, MaximumLengthGivesExactFramesAndHeader) {
    const std::string path = path_in_folder("ten.wav");
    std::string error;
    ASSERT_TRUE(recorder_start(path, limits(10), error)) << error;
    EXPECT_TRUE(log_has("recording master to " + path + " (max 10 s)"));
    uint64_t n = 0;
    // 10 s at 44100 are 441000 frames, so 59000 are surplus and must not reach the file. The ring
    // holds 2097152 frames, so nothing is dropped even if the writer gets no turn meanwhile.
    push_ramp(n, 500000);
    const RecorderStatus s = wait_for_auto_stop();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.auto_stop_reason, "reached the maximum length");
    EXPECT_EQ(s.frames, 441000u);
    EXPECT_DOUBLE_EQ(s.seconds, 10.0);
    EXPECT_TRUE(log_has("recording stopped automatically: reached the maximum length (" + path + ")"));
    const WavFile w = read_recording(path);  // complete while the file is still open
    EXPECT_EQ(w.data_size, 3528000u);
    EXPECT_EQ(w.riff_size, 3528036u);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.file_size, 44u + 3528000u);
    ASSERT_EQ(w.samples.size(), 882000u);
    // Looks at every 997th frame, enough to reveal a shift or a gap, since from there on all later
    // values would be wrong.
    for (size_t i = 0; i < 441000; i += 997) {
        ASSERT_EQ(w.samples[2 * i], float(i)) << i;
        ASSERT_EQ(w.samples[2 * i + 1], -float(i)) << i;
    }
    std::string out_path;
    double seconds = 0;
    // Starts at a value that cannot be right, so the 0 below proves that the stop wrote it.
    uint64_t dropped = 99;
    // Stopping after an automatic stop still hands out the frames and path of the ended recording.
    EXPECT_EQ(recorder_stop(&out_path, &seconds, &dropped), 441000u);
    EXPECT_EQ(out_path, path);
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(log_has("recording stopped: 441000 frames"));
}

TEST_F(Recorder, MonoInputAndStopReportTheFrames) {
    const std::string path = path_in_folder("mono.wav");
    std::string error;
    ASSERT_TRUE(recorder_start(path, limits(60), error)) << error;
    std::vector<float> l(1000);
    for (size_t i = 0; i < l.size(); ++i) l[i] = float(i) / 1000;
    recorder_push(l.data(), nullptr, 1000, 1);
    // Without a left channel the block is ignored, so the total stays at 1000 frames.
    recorder_push(nullptr, nullptr, 500, 1);  // no input: nothing recorded
    std::string out_path;
    double seconds = 0;
    uint64_t dropped = 99;
    EXPECT_EQ(recorder_stop(&out_path, &seconds, &dropped), 1000u);
    EXPECT_EQ(out_path, path);
    EXPECT_DOUBLE_EQ(seconds, 1000.0 / 44100);
    EXPECT_EQ(dropped, 0u);
    const WavFile w = read_recording(path);
    EXPECT_EQ(w.data_size, 8000u);
    ASSERT_EQ(w.samples.size(), 2000u);
    for (size_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(w.samples[2 * i], l[i]);
        EXPECT_EQ(w.samples[2 * i + 1], l[i]);
    }
    // After a stop the status still describes the last recording. The reason stays empty because
    // the caller ended it.
    const RecorderStatus s = recorder_status();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.path, path);
    EXPECT_EQ(s.frames, 1000u);
    EXPECT_EQ(s.auto_stop_reason, "");
}

TEST_F(Recorder, ReceivedCountsEachBlockWhenItArrives) {
    std::string error;
    ASSERT_TRUE(recorder_start(path_in_folder("received.wav"), limits(60), error)) << error;
    uint64_t n = 0;
    // The 1024 frames arrive as two blocks of 512, so the count must add up over pushes within one
    // round as well as across rounds.
    for (uint64_t frames : {512u, 1024u, 300u}) {
        push_ramp(n, frames, 1, 512);
        // At once, before the writer's next round has passed anything to the file.
        const RecorderStatus s = recorder_status();
        EXPECT_EQ(s.received, n);
        EXPECT_DOUBLE_EQ(s.received_seconds, double(n) / 44100);
        // Frames reach the file later than they arrive, so the written count may lag but never
        // lead.
        EXPECT_LE(s.frames, s.received);
    }
    EXPECT_EQ(recorder_stop(nullptr, nullptr, nullptr), n);  // the file holds all of it
    ASSERT_TRUE(recorder_start(path_in_folder("received2.wav"), limits(60), error)) << error;
    // The count starts again with each recording; otherwise positions in the second one would be
    // off by the 1836 frames of the first.
    EXPECT_EQ(recorder_status().received, 0u);
}

TEST_F(Recorder, StartRefusals) {
    const std::string path = path_in_folder("refused.wav");
    struct Case {
        const char* name;
        RecordLimits limits;
        std::string path;
        std::string error;
    };
    const std::string bad_range = "max_seconds must be between 1 and 14400";
    const std::string missing = path_in_folder("no/such/folder/x.wav");
    const Case cases[] = {
        {"zero", limits(0), path, bad_range},
        {"negative", limits(-1), path, bad_range},
        {"above 14400", limits(14400.5), path, bad_range},
        {"NaN", limits(std::nan("")), path, bad_range},
        {"folder missing", limits(10), missing, "cannot write " + missing},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(recorder_start(c.path, c.limits, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Answers 10 MB against the 1024 required, so the start is refused before anything is
    // recorded.
    recorder_set_free_disk_query(little);
    std::string error;
    EXPECT_FALSE(recorder_start(path, limits(10, 30, 1024), error));
    EXPECT_EQ(error, "not enough free disk space next to " + path + " (needs 1024 MB)");
    recorder_set_free_disk_query(nullptr);

    ASSERT_TRUE(recorder_start(path, limits(0.5), error)) << error;
    // A second start must not replace the running recording; the message names the file that is in
    // use.
    EXPECT_FALSE(recorder_start(path_in_folder("second.wav"), limits(10), error));
    EXPECT_EQ(error, "already recording to " + path + "; stop it with fl_record_stop first");
}

TEST_F(Recorder, IdleTransportEndsTheRecordingOnlyWhenKnownStopped) {
    struct Case {
        const char* name;
        int32_t playing;
        double idle_seconds;
        bool stops;
    };
    const Case cases[] = {
        {"stopped transport", 0, 1, true},
        {"no transport known", -1, 1, false},
        {"idleness switched off", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A push without samples still reports the transport state, and it holds beyond this call:
        // here it comes before the start. 0 means stopped and -1 not known.
        recorder_push(nullptr, nullptr, 0, c.playing);
        std::string error;
        ASSERT_TRUE(recorder_start(path_in_folder("idle.wav"), limits(60, c.idle_seconds), error)) << error;
        if (c.stops) {
            EXPECT_EQ(wait_for_auto_stop().auto_stop_reason, "playback was stopped for 1 s");
        } else {
            // Longer than the idle limit of 1 s, so a recorder that took an unknown state for a
            // stopped one would have ended by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(1600));
            EXPECT_TRUE(recorder_status().active);
        }
        recorder_stop(nullptr, nullptr, nullptr);
    }
}

TEST_F(Recorder, LowDiskAndShortWriteEndTheRecording) {
    recorder_set_free_disk_query(plenty_then_little);
    std::string error;
    ASSERT_TRUE(recorder_start(path_in_folder("disk.wav"), limits(60, 30, 1024), error)) << error;
    // The start used up the one good answer, so the stop comes from a check made while the
    // recording runs.
    EXPECT_EQ(wait_for_auto_stop().auto_stop_reason, "the disk has less than 1024 MB free");
    recorder_stop(nullptr, nullptr, nullptr);
    recorder_set_free_disk_query(nullptr);

    // The device opens normally and fails when data is written, so the start succeeds and the
    // writer meets the error later.
    ASSERT_TRUE(recorder_start("/dev/full", limits(60), error)) << error;
    uint64_t n = 0;
    push_ramp(n, 10000);
    const RecorderStatus s = wait_for_auto_stop();
    EXPECT_EQ(s.auto_stop_reason, "could not write to the file (disk full?)");
    EXPECT_EQ(s.path, "/dev/full");
}

TEST_F(Recorder, StatusAfterAnAutomaticStopAndTheNextStart) {
    const std::string first = path_in_folder("first.wav");
    std::string error;
    ASSERT_TRUE(recorder_start(first, limits(0.5), error)) << error;
    uint64_t n = 0;
    // Half a second is 22050 frames, so 30000 are more than enough to reach the limit.
    push_ramp(n, 30000);
    RecorderStatus s = wait_for_auto_stop();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.path, first);
    EXPECT_EQ(s.frames, 22050u);
    EXPECT_DOUBLE_EQ(s.seconds, 0.5);
    EXPECT_EQ(s.auto_stop_reason, "reached the maximum length");

    // The next start closes the ended recording itself and clears the reason.
    const std::string second = path_in_folder("second.wav");
    ASSERT_TRUE(recorder_start(second, limits(60), error)) << error;
    s = recorder_status();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.path, second);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.auto_stop_reason, "");
    // The ended file has the right size in its header although no stop was called for it.
    EXPECT_EQ(read_recording(first).data_size, 22050u * 8);
    EXPECT_EQ(recorder_stop(nullptr, nullptr, nullptr), 0u);

    // Nothing runs: 0 and the outputs untouched.
    std::string path = "untouched";
    double seconds = -1;
    uint64_t dropped = 7;
    EXPECT_EQ(recorder_stop(&path, &seconds, &dropped), 0u);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(dropped, 7u);
    // The variant that returns a struct has no outputs to leave alone and answers with an empty
    // path and 0 frames.
    const RecordStopResult none = record_stop();
    EXPECT_EQ(none.path, "");
    EXPECT_EQ(none.frames, 0u);
}

TEST_F(Recorder, NativeStartAnswersWithTheErrorText) {
    EXPECT_EQ(record_start(path_in_folder("n.wav"), 0, 30, 0), "max_seconds must be between 1 and 14400");
    // An empty answer means success, so the text is both the result and the message.
    EXPECT_EQ(record_start(path_in_folder("n.wav"), 5, -3, 0), "");
    // Reports a stopped transport, since with an unknown state the recording would go on whatever
    // the idle time was.
    recorder_push(nullptr, nullptr, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(recorder_status().active);  // a negative idle time means never idle
    const RecordStopResult r = record_stop();
    EXPECT_EQ(r.path, path_in_folder("n.wav"));
    EXPECT_EQ(r.frames, 0u);
}

TEST(RecorderDisk, FreeSpaceOfThePathsFolder) {
    uint64_t here = 0;
    ASSERT_TRUE(disk_free_bytes(".", here));
    // A path without a separator is checked in the working folder.
    const uint64_t mb = free_disk_mb("take.wav");
    // UINT64_MAX stands for free space that could not be determined, as for the missing folder
    // below, so it must be ruled out before the comparison.
    ASSERT_NE(mb, UINT64_MAX);
    // Shifting by 20 turns bytes into units of 1048576. The smaller value is subtracted from the
    // larger because an unsigned difference would wrap below 0, and the 256 allow for other
    // programs writing between the two queries.
    EXPECT_LT(std::max(mb, here >> 20) - std::min(mb, here >> 20), 256u);
    EXPECT_EQ(free_disk_mb("/no/such/folder/take.wav"), UINT64_MAX);
}
