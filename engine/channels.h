// Channel Rack channels through FL's own routines: an audio-clip channel or a
// Sampler with a sample, a channel from a plugin .fst, and deleting one.
#pragma once

#include <cstdint>
#include <string>

// FL's string routines and channel creation, shared with the mixer's slot loader.
struct ChannelRoutines {
    bool searched = false;
    uintptr_t add_channel = 0;
    uintptr_t string_assign = 0;
    uintptr_t preset_name = 0;  // FL's text "AudioTrack.fst"
    int32_t type_offset = 0;
    uint16_t load_flags = 0;
    double load_constant = 0;
    uintptr_t string_from_text = 0;
    uintptr_t string_clear = 0;
    uintptr_t channel_delete = 0;  // optional
};

bool resolve_channel_routines(std::string& error);
const ChannelRoutines& channel_routines();

int create_audio_channel(const std::string& sample_path, std::string& error);
int create_sampler_channel(const std::string& sample_path, std::string& error);
int create_channel_from_preset(const std::string& preset_path, std::string& error);
bool delete_channel(int index, std::string& error);
bool is_fst_preset(const std::string& path, std::string& error);

// FL's string from 8-bit text made, handed to `use`, and cleared again, all in
// one guarded call under `label`; false with the guard's error.
bool with_fl_string_from_text(const std::string& label, const std::string& text, void (*use)(void* string, void* context),
                              void* context, std::string& error);

void forget_channel_lookups();
