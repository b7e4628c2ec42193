// Shared by the tests of the engine routines: a fresh simulated engine image
// without a connected project, and every lookup forgotten.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devhost/engine/engine_image.h"
#include "engine/channels.h"
#include "engine/fault_guard.h"
#include "engine/mixer_inserts.h"
#include "engine/piano_roll.h"
#include "engine/playlist_clips.h"
#include "engine_test_support.h"
#include "plugins/plugin_lookup.h"

// Brings the engine lookups back to a state where nothing is remembered, and gives tests a base
// class to work on. SetUp clears the project hooks and the lookups, a test then calls build, and
// after that it finds places by label and reads or writes values there directly. The order matters
// because label addresses belong to the image that build made.
inline void forget_engine_lookups() {
    forget_playlist_lookups();
    forget_channel_lookups();
    forget_plugin_lookups();
    forget_mixer_lookups();
    forget_piano_roll_lookup();
    forget_disabled_labels();
}

class EngineRoutines : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_temp_folder();
        engine_set_project_hooks({});
        forget_engine_lookups();
    }
    void build(EngineImageOptions options = {}) {
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
        // An address looked up between SetUp and here would belong to the image before this one.
        forget_engine_lookups();
    }
    static uintptr_t label(const std::string& name) { return engine_image_address(name); }
    template <class T>
    static void poke(uintptr_t at, T value) {
        // A byte copy, so the value may sit at an address that is not aligned for its type.
        std::memcpy(reinterpret_cast<void*>(at), &value, sizeof value);
    }
    template <class T>
    static T peek(uintptr_t at) {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
        return v;
    }
};
