// Plugin lookup and mixer inserts on simulated engine images.
#include <unistd.h>

#include <fstream>

#include "devhost/engine/fst_file.h"
#include "engine/engine_scan.h"
#include "engine_routines_support.h"

namespace {

// Gives each test two preset files, one for a plugin FL runs itself and one that ends up in a
// wrapper, and access to the mixer count of the simulated engine. The helpers find their addresses
// through labels of the image, so a test calls build before it uses them. The error text is shared
// by all calls within a test.
class Mixer : public EngineRoutines {
protected:
    void SetUp() override {
        EngineRoutines::SetUp();
        // Files of this process: the suite's tests run in parallel in one TMPDIR.
        const std::string own = std::string(std::getenv("TMPDIR")) + "/" + std::to_string(::getpid()) + "-";
        preset = own + "comp.fst";
        std::ofstream(preset, std::ios::binary) << fst_file_bytes("Fruity Compressor");
        hosted = own + "pro-q.fst";
        std::ofstream(hosted, std::ios::binary) << fst_file_bytes("Pro-Q 4");
    }
    // FL's count as the object behind its variable holds it.
    void set_count(int32_t n) { poke<int32_t>(peek<uint64_t>(label("mixer.count_var")), n); }
    // The variable holds an address, and the count is read from the object there.
    int count() { return peek<int32_t>(peek<uint64_t>(label("mixer.count_var"))); }
    std::string preset, hosted, error;
};

TEST_F(Mixer, TargetsAndTheTrackLimit) {
    build();
    // A slot of -1 means that the first number is a channel and not a mixer track.
    EXPECT_EQ(describe_plugin_target(3, -1), "channel 3");
    EXPECT_EQ(describe_plugin_target(2, 3), "mixer track 2 slot 3");
    // The track stands from bit 22 up and the slot from bit 16, on a base of 0x70000000: track 2
    // adds 0x800000 and slot 3 adds 0x30000.
    EXPECT_EQ(mixer_plugin_id(2, 3), 0x70830000u);
    EXPECT_EQ(mixer_plugin_id(0, 0), 0x70000000u);
    struct Case {
        int32_t count;  // FL's count; 0: the count object unreadable
        int track, slot;
        bool in_range;
    };
    // A track must lie below the count less one: with 127, track 125 passes and 126 does not. When
    // the count is 1 or cannot be read, a limit of 128 is used instead, so 127 passes and 128 does
    // not. Slots run from 0 to 9 either way.
    const Case cases[] = {
        {127, 125, 0, true}, {127, 126, 0, false}, {127, -1, 0, false}, {127, 4, 10, false}, {127, 4, -1, false},
        {1, 127, 0, true},   {1, 128, 0, false},   {1001, 127, 0, true}, {0, 127, 9, true},  {0, 128, 9, false},
    };
    for (const Case& c : cases) {
        // A fresh image for each case, as a case may leave the count variable zeroed.
        build();
        if (c.count) set_count(c.count);
        else poke<uint64_t>(label("mixer.count_var"), 0);
        // The log runs on through the cases; the mark limits the search to what this one adds.
        uint64_t mark = log_mark();
        uintptr_t holder = find_mixer_slot_holder(c.track, c.slot, error);
        EXPECT_EQ(logged_since(mark, "-> FL internal: mixer plugin lookup").size(), c.in_range ? 1u : 0u)
            << "FL is called only for a target in range";
        std::string range = "mixer track " + std::to_string(c.track) + " / slot " + std::to_string(c.slot) + " is out of range";
        if (c.in_range) {
            // A target in range may still fail for another reason, so this only rules out the
            // range message.
            EXPECT_NE(error, range) << c.count << " " << c.track;
        } else {
            EXPECT_EQ(holder, 0u);
            EXPECT_EQ(error, range) << c.count << " " << c.track << " " << c.slot;
        }
        // Without this, a range message from one case could still stand in the shared text when
        // the next is checked.
        error.clear();
    }
}

TEST_F(Mixer, HoldersAndWrappers) {
    build();
    uintptr_t holder = 0, wrapper = 0;
    // The demo master slot is empty in an engine of its own: a holder without a plugin.
    EXPECT_FALSE(find_plugin_holder(0, 0, holder, wrapper, error));
    EXPECT_EQ(error, "mixer track 0 slot 0 has no plugin");
    ASSERT_NE(find_mixer_slot_holder(0, 0, error), 0u) << error;
    // Loading a preset is what puts a plugin into the slot. This one gets a wrapper object; the
    // one loaded into slot 4 becomes a TFruityPlugin, which the search for wrapped plugins has to
    // refuse by its class.
    ASSERT_TRUE(load_mixer_slot_preset(2, 3, hosted, error)) << error;
    ASSERT_TRUE(find_wrapped_plugin(2, 3, holder, wrapper, error)) << error;
    EXPECT_EQ(fl_object_class_name(wrapper), "TEffectWrapper");
    ASSERT_TRUE(load_mixer_slot_preset(2, 4, preset, error)) << error;
    EXPECT_FALSE(find_wrapped_plugin(2, 4, holder, wrapper, error));
    EXPECT_EQ(error, "mixer track 2 slot 4 does not host a wrapped VST/CLAP plugin (TFruityPlugin)");
    EXPECT_FALSE(find_plugin_holder(5, -1, holder, wrapper, error));
    EXPECT_EQ(error, "channel 5 has no plugin");
}

TEST_F(Mixer, LookupSearchedOncePerProcess) {
    EngineImageOptions twins;
    twins.extra = [](ImageBuilder& b) {
        // A second copy of FL's mixer lookup: no single match.
        place(b, IMAGE_CODE, "",
              "55 48 83 EC 30 48 8B EC 33 C0 8B D1 C1 EA 10 4C 8B 05 00 00 00 00 4D 8B 00 41 3B 50 10 7D 11"
              "48 8B 05 00 00 00 00 48 8B 08 E8 00 00 00 00 EB 44 8B D1 48 81 FA 00 00 00 70 7C 39 41 B8 FF FF FF EF"
              "49 3B D0 7F 2E 8B C1 2D 00 00 00 70 C1 E8 10 8B C8 C1 E9 06 89 4D 2C 83 E0 3F 89 45 28 48 8B 05 C3");
    };
    build(twins);
    const std::string missing = "FL's mixer plugin lookup was not found (FL 2025 or newer needed for mixer slots)";
    // Two matches are treated like none, since nothing tells which of them is the routine to call.
    EXPECT_EQ(find_mixer_slot_holder(1, 0, error), 0u);
    EXPECT_EQ(error, missing);
    // A new image with a single lookup: the failed search is not repeated in this process.
    std::string ignored;
    ASSERT_TRUE(build_engine_image(EngineImageOptions{}, ignored)) << ignored;
    EXPECT_EQ(find_mixer_slot_holder(1, 0, error), 0u);
    EXPECT_EQ(error, missing);
    forget_plugin_lookups();  // a new load of the plug-in searches again
    // The image is the same as for the failed call just before, so forgetting the old result is
    // all that made the difference.
    EXPECT_NE(find_mixer_slot_holder(1, 0, error), 0u) << error;
}

TEST_F(Mixer, SlotPresets) {
    build();
    EXPECT_TRUE(load_mixer_slot_preset(1, 0, preset, error)) << error;
    // The preset file exists here, so the refusal can only come from the slot number.
    EXPECT_FALSE(load_mixer_slot_preset(1, 10, preset, error));
    EXPECT_EQ(error, "mixer track 1 / slot 10 is out of range");
    EXPECT_FALSE(load_mixer_slot_preset(1, -2, preset, error));
    EXPECT_EQ(error, "mixer track 1 / slot -2 is out of range");
    EXPECT_FALSE(load_mixer_slot_preset(1, 0, preset + ".missing", error));
    EXPECT_EQ(error, "plugin preset not found (need an existing .fst): " + preset + ".missing");
    // A holder whose slot 30 is another routine.
    uintptr_t holder = find_mixer_slot_holder(1, 1, error);
    ASSERT_NE(holder, 0u);
    // Table entries are 8 bytes wide, so entry 30 lies at 240. The object's class name is still
    // right, which means the load has to look at the entry itself to notice the wrong routine.
    poke<uint64_t>(label("holder.class") + 240, label("holder.lock"));
    EXPECT_FALSE(load_mixer_slot_preset(1, 1, preset, error));
    EXPECT_EQ(error, "unexpected mixer slot object (TPluginHolder)");
}

TEST_F(Mixer, SlotLoaderThatMatchesTwiceIsNotFound) {
    EngineImageOptions twins;
    twins.extra = [](ImageBuilder& b) {
        place(b, IMAGE_CODE, "",
              "53 48 83 EC 30 48 89 CB 48 89 D9 48 0F B6 44 24 60 88 44 24 20 48 0F B6 44 24 68 88 44 24 28"
              "E8 00 00 00 00 8B 8B 00 01 00 00 8B 93 04 01 00 00 E8 00 00 00 00 C3");
    };
    build(twins);
    // Track, slot and preset file are the ones that load in the plain image; the doubled routine
    // alone makes this fail.
    EXPECT_FALSE(load_mixer_slot_preset(1, 0, preset, error));
    EXPECT_EQ(error, "FL's mixer slot loader was not found (FL version changed?)");
}

TEST_F(Mixer, AddInsertCounts) {
    struct Case {
        int32_t count;
        int result;
        std::string error;
    };
    // The new insert's number is the old count less one: 127 gives 126. The count includes two
    // tracks that are not inserts, so 502 means 500 inserts and a full mixer, while 501 leaves
    // room for one more. 503 and 2 lie outside the believable range and get a message of their
    // own.
    const Case cases[] = {
        {127, 126, ""},
        {501, 500, ""},
        {502, -1, "the mixer already has the maximum of 500 inserts"},
        {503, -1, "unexpected mixer track count 503"},
        {2, -1, "unexpected mixer track count 2"},
    };
    for (const Case& c : cases) {
        build();
        set_count(c.count);
        uint64_t mark = log_mark();
        EXPECT_EQ(add_mixer_insert(error), c.result) << c.count << ": " << error;
        if (c.result < 0) {
            EXPECT_EQ(error, c.error);
            // A refusal has to come before FL's routine is called, so the log shows no call.
            EXPECT_TRUE(logged_since(mark, "mixer add insert").empty());
        } else {
            EXPECT_EQ(count(), c.count + 1);
            EXPECT_EQ(engine_mixer_tracks_changed(), 1);
        }
    }
}

TEST_F(Mixer, CountReadThroughFlsVariableEachTime) {
    build();
    ASSERT_EQ(add_mixer_insert(error), 126) << error;
    engine_replace_mixer_count_object();  // a project load: the old count object is freed
    // Written through the variable, so it lands in the new object. The result 139 is 140 less one,
    // which a pointer kept from the first call would not give.
    set_count(140);
    EXPECT_EQ(add_mixer_insert(error), 139) << error;
    // The insert just added raised the count to 141, and the limit is one less.
    EXPECT_EQ(mixer_track_limit(), 140);
}

TEST_F(Mixer, WindowMustBeFlsMixerForm) {
    EngineImageOptions longer;
    // The class name then starts with the expected text but runs on, so comparing only its
    // beginning would wrongly accept the window.
    longer.omit = {"mixer.window.name"};  // "TFXFormX"
    build(longer);
    EXPECT_EQ(add_mixer_insert(error), -1);
    EXPECT_EQ(error, "FL's mixer window object is not available");
    build();
    // A variable that holds no window at all gives the same message.
    poke<uint64_t>(label("mixer.window_var"), 0);
    EXPECT_EQ(add_mixer_insert(error), -1);
    EXPECT_EQ(error, "FL's mixer window object is not available");
}

TEST_F(Mixer, FlThatDoesNotAdd) {
    EngineImageOptions options;
    options.extra = [](ImageBuilder& b) {
        // Another form of FL's mixer class that is not the open mixer: FL's routine adds nothing for it.
        place_class(b, "other.form.class", "TFXForm", {"mixer.noop"});
        place(b, IMAGE_DATA, "other.form", "{abs64 other.form.class} 00 00 00 00 00 00 00 00");
    };
    build(options);
    // The class name passes the window check, so FL's routine is called. Success is judged by the
    // count before and after the call, and here both are 127.
    poke<uint64_t>(label("mixer.window_var"), label("other.form"));
    EXPECT_EQ(add_mixer_insert(error), -1);
    EXPECT_EQ(error, "FL did not add a mixer insert (track count 127 -> 127)");
}

}  // namespace
