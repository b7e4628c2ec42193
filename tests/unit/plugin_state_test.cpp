// Plugin state through the wrapper's state routine over an in-memory stream,
// with the holder locked around every load, over the simulated engine.
#include <gtest/gtest.h>

#include <cstring>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_image.h"
#include "engine/fault_guard.h"
#include "engine_test_support.h"
#include "platform/memory_stream.h"
#include "plugins/plugin_lookup.h"
#include "plugins/plugin_state.h"

namespace {

// The numbers are the channel indexes that engine_add_channel hands out in order, so they hold
// only while fresh_engine adds "Nebula Pad" first and "3x Osc" second.
constexpr int HOSTED = 0, FL_OWN = 1;

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends only this helper, and the calling test still runs on. The lookups and disabled labels are
// forgotten after the new image is built, so nothing found in an earlier test's engine is used on
// this one.
void fresh_engine() {
    use_private_temp_folder();
    std::string error;
    ASSERT_TRUE(build_engine_image(EngineImageOptions{}, error)) << error;
    forget_plugin_lookups();
    forget_disabled_labels();
    ASSERT_EQ(engine_add_channel({2, "", "Nebula Pad"}), HOSTED);
    ASSERT_EQ(engine_add_channel({2, "", "3x Osc"}), FL_OWN);
    // Quarters and halves are exact in binary, so the tests can compare the doubles with == after
    // a round trip.
    engine_set_plugin_params(HOSTED, -1, {0.25, 0.5, 0.75});
}

// Copies the bytes out because `at` need not be aligned for a uint32_t. There is no bounds check:
// the caller must know that four bytes follow `at`.
uint32_t u32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The data of the first section with the tag, read from `at`.
std::string section(const std::string& s, size_t at, uint32_t tag) {
    // A section is a 4-byte tag, an 8-byte length and then the data, so its header takes 12 bytes.
    // With 28 bytes of data at offset 4, the next section starts at 4 + 12 + 28 = 44. Fewer than
    // 12 bytes left ends the walk.
    while (at + 12 <= s.size()) {
        uint64_t n;
        std::memcpy(&n, s.data() + at + 4, 8);
        if (u32(s, at) == tag) return s.substr(at + 12, n);
        at += 12 + n;
    }
    return "<none>";
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value; a failed save is
// reported and the test goes on with whatever bytes came back.
std::string saved(int channel) {
    std::string bytes, error;
    EXPECT_TRUE(save_plugin_state(channel, -1, bytes, error)) << error;
    return bytes;
}

TEST(PluginState, SaveChangeAndLoadBringTheValuesBack) {
    fresh_engine();
    uint64_t mark = log_mark();
    std::string whole = saved(HOSTED);
    EXPECT_EQ(logged_since(mark, "-> FL internal: SaveRestoreState(save) on channel 0").size(), 1u);
    ASSERT_EQ(u32(whole, 0), 12u);
    // The states are nested: the whole one has a 4-byte number before its sections, and the data
    // of section 0x35 again has a 4-byte number before its own. Both walks therefore start at
    // offset 4.
    std::string plugin = section(whole, 4, 0x35);
    ASSERT_EQ(u32(plugin, 0), 1u);  // the VST3 form
    std::string processor = section(plugin, 4, 3);
    // Four bytes come before the three doubles, 28 bytes in all, which is why the values are
    // copied from offset 4.
    ASSERT_EQ(processor.size(), 4u + 3 * 8);
    double values[3];
    std::memcpy(values, processor.data() + 4, sizeof values);
    EXPECT_EQ(values[1], 0.5);

    struct Case {
        const char* name;
        int mode;
        std::string bytes;
    };
    // Mode 0 takes everything that was saved, mode 2 only the data cut out of section 0x35.
    const Case cases[] = {{"the whole state", 0, whole}, {"the plugin state alone", 2, plugin}};
    for (const Case& c : cases) {
        // Zeroed before each load, so values left by the case before cannot make this one pass.
        engine_set_plugin_params(HOSTED, -1, {0.0, 0.0, 0.0});
        std::string error;
        mark = log_mark();
        ASSERT_TRUE(load_plugin_state(HOSTED, -1, c.bytes, c.mode, error)) << c.name << ": " << error;
        EXPECT_EQ(engine_plugin_params(HOSTED, -1), (std::vector<double>{0.25, 0.5, 0.75})) << c.name;
        EXPECT_EQ(engine_plugin_state_calls().last_loaded, c.bytes) << c.name;
        EXPECT_EQ(logged_since(mark, "SaveRestoreState(load, mode " + std::to_string(c.mode) + ") on channel 0").size(), 1u);
    }
    EXPECT_EQ(saved(HOSTED), whole);  // FL's own sections kept as they were loaded
}

TEST(PluginState, LockLoadAndUnlockPairUp) {
    struct Case {
        const char* name;
        EnginePluginStateScript script;
        bool ok;
        int locks, loads, unlocks;
        const char* error_part;
    };
    // The script flags are positional: the first fails the lock, the second the unlock and the
    // third the load, which is not the order in which the steps run. A failed unlock is not
    // counted in `unlocks`, and when load and unlock both fail the load's message is the one
    // reported.
    const Case cases[] = {
        {"all succeed", {}, true, 1, 1, 1, ""},
        {"the lock fails", {true, false, false, false}, false, 0, 0, 0, "The channel is busy"},
        {"the load fails", {false, false, true, false}, false, 1, 1, 1, "while loading its state"},
        {"the unlock fails after a load", {false, true, false, false}, false, 1, 1, 0, "The channel lock was lost"},
        {"load and unlock fail", {false, true, true, false}, false, 1, 1, 0, "while loading its state"},
    };
    for (const Case& c : cases) {
        fresh_engine();
        // Saved before the script is set, so the scripted failures meet only the load.
        std::string whole = saved(HOSTED);
        engine_plugin_state_script(c.script);
        std::string error;
        EXPECT_EQ(load_plugin_state(HOSTED, -1, whole, 0, error), c.ok) << c.name;
        // An empty error_part is found in any string, so this line checks nothing in the row that
        // succeeds.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        EnginePluginStateCalls calls = engine_plugin_state_calls();
        EXPECT_EQ(calls.locks, c.locks) << c.name;
        EXPECT_EQ(calls.loads, c.loads) << c.name;
        EXPECT_EQ(calls.unlocks, c.unlocks) << c.name;
        EXPECT_EQ(calls.unlocked_loads, 0) << c.name;
    }
}

TEST(PluginState, RefusedBeforeFlIsTouched) {
    fresh_engine();
    struct Case {
        const char* name;
        int channel, mode;
        const char* error;
    };
    // Each row has one thing wrong: the mode rows name a channel that could be loaded, and the
    // channel rows use a valid mode.
    const Case cases[] = {
        {"mode 1", HOSTED, 1, "mode must be 0 (full blob) or 2 (plugin state only)"},
        {"mode 3", HOSTED, 3, "mode must be 0 (full blob) or 2 (plugin state only)"},
        {"mode 6", HOSTED, 6, "mode must be 0 (full blob) or 2 (plugin state only)"},
        {"FL's own instrument", FL_OWN, 0, "channel 1 does not host a wrapped VST/CLAP plugin (TFruityPlugin)"},
        {"no such channel", 7, 0, "channel 7 has no plugin"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(load_plugin_state(c.channel, -1, "\x0c\0\0\0", c.mode, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(engine_plugin_state_calls().locks, 0) << c.name;
        EXPECT_EQ(engine_plugin_state_calls().loads, 0) << c.name;
    }
}

TEST(PluginState, AStateThatDoesNotFitTheStreamNeverReachesFl) {
    fresh_engine();
    std::string whole = saved(HOSTED);
    engine_set_plugin_params(HOSTED, -1, {0.0, 0.0, 0.0});
    // The two limits are one byte, and one byte less than the state needs.
    for (uint64_t limit : {uint64_t(1), uint64_t(whole.size() - 1)}) {
        set_memory_stream_limit(limit);
        std::string error;
        EXPECT_FALSE(load_plugin_state(HOSTED, -1, whole, 0, error)) << limit;
        // The limit outlives the call, so it is lifted before anything else runs; 0 means no
        // limit.
        set_memory_stream_limit(0);
        EXPECT_EQ(error, "cannot prepare the plugin state stream") << limit;
        EXPECT_EQ(engine_plugin_state_calls().locks, 0) << limit;
        EXPECT_EQ(engine_plugin_state_calls().loads, 0) << limit;
    }
    EXPECT_EQ(engine_plugin_params(HOSTED, -1), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(PluginState, AnEmptySaveIsEmptyBytes) {
    fresh_engine();
    EnginePluginStateScript nothing;
    nothing.save_nothing = true;
    engine_plugin_state_script(nothing);
    // Filled beforehand to show that a save of nothing clears the output and still counts as a
    // success.
    std::string bytes = "left over", error;
    EXPECT_TRUE(save_plugin_state(HOSTED, -1, bytes, error)) << error;
    EXPECT_EQ(bytes, "");
}

TEST(PluginState, DescribesTheChannelsObjects) {
    fresh_engine();
    EXPECT_EQ(describe_plugin_objects(HOSTED), "holder TPluginHolder, plugin TGeneratorWrapper, inner TPluginInstance");
    EXPECT_EQ(describe_plugin_objects(9), "no holder");

    // An engine without FL's channel lookup: the sentence is the description, and saves and loads refuse.
    SyntheticEngine bare({PROT_READ | PROT_EXEC, PROT_READ});
    // The lookups are forgotten once the bare engine is in place, or the results found in the full
    // engine would still answer.
    bare.protect();
    forget_plugin_lookups();
    const std::string missing = "FL's channel plugin lookup was not found (FL version changed?)";
    EXPECT_EQ(describe_plugin_objects(HOSTED), missing);
    std::string bytes, error;
    EXPECT_FALSE(save_plugin_state(HOSTED, -1, bytes, error));
    EXPECT_EQ(error, missing);
}

}  // namespace
