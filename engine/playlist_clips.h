// Playlist clips through FL's own playlist object: list, add a pattern or an
// audio clip, remove one, and repaint the playlist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PATTERN_ITEM_BASE = 0x5000;  // items from here on are patterns
constexpr size_t CLIP_RECORD_BYTES = 128;       // the record handed to FL: more than any stride

struct PlaylistClip {
    int index;
    int32_t position;
    uint32_t item_word;  // the item in the high half
    int32_t length;
    int track;           // 1..500
};

bool resolve_playlist_routines(std::string& error);
// FL's playlist object, checked; 0 with the error otherwise.
uintptr_t get_playlist(std::string& error);
std::vector<PlaylistClip> playlist_clips();
// FL's index of the new clip, or -1 with the error.
int playlist_add_clip(int item, int position, int length, int track, double start, double end, std::string& error);
bool playlist_remove_clip(int index, std::string& error);
void refresh_playlist();
bool playlist_window_available();

// Forgets what was located, as a new load of the plug-in module does.
void forget_playlist_lookups();
