// The state of a VST or CLAP plugin that FL hosts on a channel or in a mixer
// slot, saved and loaded through the wrapper's own state routine over an
// in-memory stream; and a description of a channel's plugin objects.
#pragma once

#include <cstdint>
#include <string>

#include "engine/fl_call.h"
#include "platform/memory_stream.h"

constexpr int PLUGIN_STATE_FULL = 0;         // a whole wrapper state
constexpr int PLUGIN_STATE_PLUGIN_ONLY = 2;  // the plugin state section alone

bool save_plugin_state(int index, int slot, std::string& bytes, std::string& error);
bool load_plugin_state(int index, int slot, const std::string& bytes, int mode, std::string& error);
// Always a text: the classes found, or why there are none.
std::string describe_plugin_objects(int channel);

// A state routine of FL's kind (object, stream, mode: 1 save, else load) and
// the labels its calls run under.
using SaveRestoreFn = void(FL_CALL*)(void* object, ComStream* stream, int32_t mode);
struct StateCallLabels {
    std::string log;  // the FL-internal line before the save, or before the lock
    std::string save, lock, load, unlock;
};
// The routine's save into a fresh in-memory stream, read back whole.
bool save_state_through(SaveRestoreFn call, uintptr_t object, const StateCallLabels& labels, std::string& bytes,
                        std::string& error);
// The whole state in a stream, then the holder locked, the load, and the
// holder unlocked whenever the lock was taken.
bool load_state_through(SaveRestoreFn call, uintptr_t object, uintptr_t holder, int mode, const std::string& bytes,
                        const StateCallLabels& labels, std::string& error);
