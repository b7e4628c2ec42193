// Automation clips through FL's create routine and envelope resize, over the
// simulated engine: the points land bit for bit under FL's song lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "devhost/engine/engine_image.h"
#include "engine/automation_clips.h"
#include "engine/fault_guard.h"
#include "engine/playlist_clips.h"
#include "engine_test_support.h"

namespace {

// Each test builds a new engine image, creates a clip, writes points through the bridge and reads
// back what the engine stored. The lookups and disabled labels are forgotten after the build, so
// neither addresses nor a fault from an earlier test carry over. A clip's id holds its channel in
// the upper 16 bits, and the engine's committed count stays -1 until a write has gone through.
void fresh_engine(const EngineImageOptions& options = {}) {
    use_private_temp_folder();
    std::string error;
    ASSERT_TRUE(build_engine_image(options, error)) << error;
    forget_automation_lookups();
    forget_playlist_lookups();
    forget_disabled_labels();
}

// Compares floats by their bits, since NaN is unequal to itself and -0.0f equals 0.0f, so a float
// comparison would reject one and miss a change in the other.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Copies the four bytes out, as a float's place in the byte array need not be aligned for a direct
// read.
uint32_t u32_at(const EnginePoint& p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p.bytes + at, 4);
    return v;
}

// A failed creation is reported but does not stop the test; the negative id goes back to the
// caller.
int32_t created(uint32_t target = 0x1234) {
    std::string error;
    int64_t id = create_automation_clip(target, error);
    EXPECT_GE(id, 0) << error;
    return static_cast<int32_t>(id);
}

TEST(AutomationClips, PointsLandBitForBitAfterResizingToZeroThenN) {
    fresh_engine();
    int32_t id = created(0x00ABCDEF);
    ASSERT_EQ(id & 0xFFFF, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<AutomationPoint> first = {{0.0f, 0.25f, 0.0f}, {4.0f, 1.0f, -0.5f}, {2.0f, 0.0f, 0.5f}};
    // Values that arithmetic or a text round trip could alter: negative zero, NaN and a number too
    // small for a normal float.
    const std::vector<AutomationPoint> second = {{-0.0f, nan, 1e-40f}, {8.5f, 0.75f, -0.0f}};
    // Three points, then two on the same clip, so a point kept from the first write would show up
    // in the count.
    for (const auto* points : {&first, &second}) {
        std::string error;
        ASSERT_TRUE(set_automation_points(id, *points, error)) << error;
        std::vector<EngineAutomationClip> clips = engine_automation_clips();
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].channel, id >> 16);
        EXPECT_EQ(clips[0].target, 0x00ABCDEFu);
        ASSERT_EQ(clips[0].points.size(), points->size());
        EXPECT_EQ(clips[0].committed, static_cast<int32_t>(points->size()));
        for (size_t i = 0; i < points->size(); ++i) {
            const EnginePoint& p = clips[0].points[i];
            EXPECT_EQ(u32_at(p, 0), bits((*points)[i].delta_beats)) << i;
            EXPECT_EQ(u32_at(p, 4), bits((*points)[i].value)) << i;
            EXPECT_EQ(u32_at(p, 8), bits((*points)[i].tension)) << i;
            // Bytes past the three floats must be zero, so nothing left over in memory reaches the
            // envelope.
            for (size_t b = 12; b < ENGINE_POINT_BYTES; ++b) EXPECT_EQ(p.bytes[b], 0) << i << " byte " << b;
        }
    }
}

// The clip exists throughout, and its count of -1 is checked after each refusal, so a call that
// wrote first and complained later would be caught.
TEST(AutomationClips, RefusedCallsWriteNothing) {
    fresh_engine();
    int32_t id = created();
    struct Case {
        const char* name;
        int32_t id;
        size_t points;
        const char* error;
    };
    const Case cases[] = {
        {"one point", id, 1, "need at least 2 points"},
        {"no points", id, 0, "need at least 2 points"},
        {"an id never created", id + (1 << 16), 2, "not an automation channel created by the bridge in this session"},
        {"the id shifted back", id >> 16 == 0 ? 1 : id >> 16, 2,
         "not an automation channel created by the bridge in this session"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(set_automation_points(c.id, std::vector<AutomationPoint>(c.points, {1.0f, 0.5f, 0.0f}), error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(engine_automation_clips().at(0).committed, -1) << c.name;
    }
}

TEST(AutomationClips, AProjectLoadLeavesAStaleEntryThatIsForgotten) {
    fresh_engine();
    int32_t id = created();
    const std::vector<AutomationPoint> points = {{0, 0, 0}, {1, 1, 0}};
    std::string error;
    ASSERT_TRUE(set_automation_points(id, points, error)) << error;
    engine_automation_project_loaded();
    EXPECT_TRUE(engine_automation_clips().empty());
    EXPECT_FALSE(set_automation_points(id, points, error));
    EXPECT_EQ(error, "the automation clip created earlier no longer exists (deleted, or the project was reloaded)");
    // The first refusal also dropped the entry, so the same id now counts as one that was never
    // created.
    EXPECT_FALSE(set_automation_points(id, points, error));
    EXPECT_EQ(error, "not an automation channel created by the bridge in this session");
}

// Makes the engine fault in the middle of a write and checks what remains: the lock must be free,
// and the write must stay disabled.
TEST(AutomationClips, AFaultInsideTheWriteLeavesTheLockAndDisablesTheWrite) {
    fresh_engine();
    int32_t id = created();
    const std::vector<AutomationPoint> points = {{0, 0, 0}, {1, 1, 0}};
    engine_automation_fault_on_change(true);
    std::string error;
    EXPECT_FALSE(set_automation_points(id, points, error));
    EXPECT_NE(error.find("automation points"), std::string::npos) << error;
    std::atomic<bool> locked{false};
    // Run on another thread, because a lock that its holder may take again would not show from
    // this one.
    std::thread other([&] {  // the audio thread gets FL's lock again
        engine_read_automation();
        locked = true;
    });
    other.join();
    EXPECT_TRUE(locked.load());
    engine_automation_fault_on_change(false);
    // Refused although the engine would no longer fault: one fault disables the label for good
    // within this test.
    EXPECT_FALSE(set_automation_points(id, points, error));
    EXPECT_EQ(disabled_labels_text(), "automation points");
}

// One thread rewrites the envelope 400 times while another looks for a mix of two writes.
TEST(AutomationClips, AReaderUnderTheSongLockNeverSeesAHalfWrittenEnvelope) {
    fresh_engine();
    int32_t id = created();
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const EngineAutomationClip& c : engine_automation_clips()) {
                // Nothing has been written to the clip yet, so there is nothing to compare.
                if (c.committed < 0) continue;
                bool whole = c.points.size() == static_cast<size_t>(c.committed);
                // Every point of one write carries that write's level.
                for (const EnginePoint& p : c.points) whole = whole && u32_at(p, 4) == u32_at(c.points[0], 4);
                if (!whole) ++torn;
            }
            engine_read_automation();
            ++reads;
        }
    });
    for (int round = 0; round < 400; ++round) {
        float level = static_cast<float>(round) / 400.0f;
        // Both size and level change each round: round 36 writes 38 points at 0.09, round 37
        // writes 2 at 0.0925. A mix would show in the count or in the levels.
        std::vector<AutomationPoint> points(2 + round % 37, AutomationPoint{0.25f, level, 0.0f});
        std::string error;
        ASSERT_TRUE(set_automation_points(id, points, error)) << error;
        if (round % 50 == 0) std::this_thread::yield();
    }
    while (reads.load() < 100) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(engine_automation_torn_reads(), 0);
}

// The field must lie from 512 to below 4096 and be a multiple of 8, and just one routine may
// match. In the last case 0x2B8 is 696, which fits, so the count alone causes the refusal.
TEST(AutomationClips, TheCreateRoutineIsFoundOnlyWhenItIsTheOneAndItsFieldFits) {
    struct Case {
        const char* name;
        std::vector<int32_t> routines;  // the envelope field displacement of each create routine placed
        bool found;
    };
    const Case cases[] = {
        {"the lowest field", {512}, true},
        {"the highest multiple of 8", {4088}, true},
        {"below 512", {508}, false},
        {"not below 4096", {4096}, false},
        {"not a multiple of 8", {516}, false},
        {"two routines", {0x2B8, 0x2B8}, false},
    };
    for (const Case& c : cases) {
        EngineImageOptions options;
        // Removes the image's own routine, so the ones placed below are the only candidates.
        options.omit = {"automation.create"};
        options.extra = [&](ImageBuilder& b) {
            for (size_t i = 0; i < c.routines.size(); ++i)
                place_automation_create_routine(b, "automation.create." + std::to_string(i), c.routines[i]);
        };
        fresh_engine(options);
        std::string error;
        EXPECT_EQ(resolve_automation_routines(error), c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(error, "FL's automation routines were not found (FL version changed?)") << c.name;
            EXPECT_EQ(create_automation_clip(1, error), -1) << c.name;
        }
    }
}

}  // namespace
