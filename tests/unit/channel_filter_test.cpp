// The Channel Rack filter through FL's own routine, over the simulated engine.
#include <gtest/gtest.h>

#include <cstring>

#include "devhost/engine/engine_image.h"
#include "engine/channel_filter.h"
#include "engine/fault_guard.h"
#include "engine_test_support.h"

namespace {

// Builds a new image and only then drops the remembered lookups, so that nothing found in an
// earlier image is used on this one. The ASSERT leaves just this helper when the build fails; the
// calling test goes on.
void fresh_engine(const EngineImageOptions& options = {}) {
    use_private_temp_folder();
    std::string error;
    ASSERT_TRUE(build_engine_image(options, error)) << error;
    forget_channel_filter_lookups();
    forget_disabled_labels();
}

TEST(ChannelFilter, SetsAllThroughFlAndRefreshesTheRack) {
    struct Case {
        const char* name;
        int32_t before;
        int sets, refreshes;
        bool logged;
    };
    // -1 means All. 0 is a real group, so it has to be changed like any other; only -1 may skip FL
    // and the log line.
    const Case cases[] = {
        {"a group shows", 2, 1, 1, true},
        {"the first group", 0, 1, 1, true},
        {"already All", -1, 0, 0, false},
    };
    for (const Case& c : cases) {
        fresh_engine();
        engine_set_channel_filter_value(c.before);
        std::string error;
        EXPECT_EQ(channel_filter_value(error), c.before) << c.name;
        // Marked after the set-up, so only lines logged from here on are counted.
        uint64_t mark = log_mark();
        EXPECT_TRUE(set_channel_filter_all(error)) << c.name << ": " << error;
        EXPECT_EQ(channel_filter_value(error), -1) << c.name;
        EngineRackFilterCalls calls = engine_rack_filter_calls();
        EXPECT_EQ(calls.sets, c.sets) << c.name;
        EXPECT_EQ(calls.refreshes, c.refreshes) << c.name;
        EXPECT_EQ(logged_since(mark, "-> FL internal: channel rack filter All").size(), c.logged ? 1u : 0u) << c.name;
    }
}

TEST(ChannelFilter, UnreadableVariableAndMissingRoutines) {
    fresh_engine();
    uintptr_t variable = engine_image_address("rack.filter_var");
    const uint64_t null_pointer = 0;
    // The variable is reached through a pointer stored in the image. With that pointer null the
    // read gives -2, which stays apart from -1, a valid value.
    std::memcpy(reinterpret_cast<void*>(variable), &null_pointer, 8);
    std::string error;
    EXPECT_EQ(channel_filter_value(error), -2);
    EXPECT_EQ(error, "channel rack filter variable not readable");
    error.clear();
    EXPECT_FALSE(set_channel_filter_all(error));
    EXPECT_EQ(error, "channel rack filter variable not readable");
    // The setter gives up before it calls FL when the current value cannot be read.
    EXPECT_EQ(engine_rack_filter_calls().sets, 0);

    EngineImageOptions without_refresh;
    // Leaving out the refresh routine alone makes even reading the value fail: the filter's
    // routines are accepted together or not at all.
    without_refresh.omit = {"rack.refresh"};
    fresh_engine(without_refresh);
    error.clear();
    EXPECT_EQ(channel_filter_value(error), -2);
    EXPECT_EQ(error, "FL's channel rack filter routines were not found (FL version changed?)");
}

}  // namespace
