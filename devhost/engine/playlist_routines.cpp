// FL's song and playlist: the song getter, the playlist object with its class
// table (Add, InitRecord, Pack) and clip array of FL's stride, the audio-clip
// offsets routine, and the refresh site with the repaint routines it calls.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "engine/fl_call.h"

namespace {

constexpr uint32_t PATTERN_BASE = 0x5000;
constexpr int MAX_PATTERN = 999;
constexpr size_t START_AT = 40, END_AT = 48;  // where FL keeps an audio clip's offsets

// FL's playlist object as the engine lays it out (in the image's data).
struct PlaylistObject {
    uint64_t class_table;
    uint8_t* clips;
    uint32_t stride;
    uint32_t count;
};

struct PlaylistState {
    std::vector<uint8_t> storage;  // count * stride bytes; clips points into it
    EnginePlaylistCalls calls;
    std::string synced;            // the model's clip signature the storage holds
};

PlaylistState& state() {
    static PlaylistState s;
    return s;
}

PlaylistObject& playlist() { return *reinterpret_cast<PlaylistObject*>(engine_image_address("playlist.object")); }

void set_storage(std::vector<uint8_t> bytes, uint32_t count) {
    PlaylistState& s = state();
    s.synced.clear();  // whoever sets the storage names what it holds
    s.storage = std::move(bytes);
    playlist().clips = s.storage.empty() ? nullptr : s.storage.data();
    playlist().count = count;
}

int32_t i32_at(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

double f64_at(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

// FL's defaults for a new record: every byte of the stride is FL's.
void init_record(uint8_t* record, uint32_t stride) {
    std::memset(record, 0, stride);
    const double start = -1.0, end = -1.0;
    std::memcpy(record + START_AT, &start, 8);
    std::memcpy(record + END_AT, &end, 8);
    std::memset(record + 72, 0xFF, stride - 72);  // FL's own fields past the ones the plug-in writes
}

void write_record(uint8_t* record, uint32_t stride, const EngineClip& c) {
    init_record(record, stride);
    std::memcpy(record, &c.position, 4);
    uint32_t word = PATTERN_BASE | (static_cast<uint32_t>(c.item) << 16);
    std::memcpy(record + 4, &word, 4);
    std::memcpy(record + 8, &c.length, 4);
    uint16_t reversed = static_cast<uint16_t>(500 - c.track);
    std::memcpy(record + 12, &reversed, 2);
    std::memcpy(record + START_AT, &c.start, 8);
    std::memcpy(record + END_AT, &c.end, 8);
}

EngineClip read_record(const uint8_t* record) {
    EngineClip c;
    c.position = i32_at(record);
    c.item = static_cast<int>(static_cast<uint32_t>(i32_at(record + 4)) >> 16);
    c.length = i32_at(record + 8);
    uint16_t reversed;
    std::memcpy(&reversed, record + 12, 2);
    c.track = 500 - reversed;
    c.start = f64_at(record + START_AT);
    c.end = f64_at(record + END_AT);
    return c;
}

// The connected project's clips become the clip array.
std::string model_signature() {
    const EngineProjectHooks& hooks = engine_project_hooks();
    return hooks.clips_signature ? hooks.clips_signature() : std::string();
}

void load_project_clips() {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (!hooks.clips) return;
    std::string signature = model_signature();
    if (!signature.empty() && signature == state().synced) return;
    std::vector<EngineClip> clips = hooks.clips();
    uint32_t stride = playlist().stride;
    std::vector<uint8_t> bytes(clips.size() * stride);
    for (size_t i = 0; i < clips.size(); ++i) write_record(bytes.data() + i * stride, stride, clips[i]);
    set_storage(std::move(bytes), static_cast<uint32_t>(clips.size()));
    state().synced = signature;
}

FL_CALL void song_getter_entered() { load_project_clips(); }

bool item_exists(const EngineClip& c) {
    if (static_cast<uint32_t>(c.item) >= PATTERN_BASE) return c.item - static_cast<int>(PATTERN_BASE) <= MAX_PATTERN;
    // An audio clip plays an audio-clip channel, an automation clip an automation channel.
    const int type = engine_channel_type(c.item);
    return type == 4 || type == 5;
}

FL_CALL void playlist_init_record(PlaylistObject* p, uint8_t* record) { init_record(record, p->stride); }

FL_CALL int32_t playlist_add(PlaylistObject* p, const uint8_t* record) {
    EngineClip clip = read_record(record);
    if (i32_at(record + 4) == -1 || clip.length <= 0 || !item_exists(clip)) return -1;
    PlaylistState& s = state();
    s.storage.insert(s.storage.end(), record, record + p->stride);  // the whole record of FL's stride
    playlist().clips = s.storage.data();
    playlist().count = p->count + 1;
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.add_clip) hooks.add_clip(clip);
    if (!s.synced.empty()) s.synced = model_signature();  // the model took the same clip
    return static_cast<int32_t>(p->count - 1);
}

FL_CALL void playlist_pack(PlaylistObject* p) {
    std::vector<uint8_t> kept;
    std::vector<int> removed;
    for (uint32_t i = 0; i < p->count; ++i) {
        const uint8_t* record = p->clips + size_t(i) * p->stride;
        if (i32_at(record + 4) == -1) removed.push_back(static_cast<int>(i));
        else kept.insert(kept.end(), record, record + p->stride);
    }
    if (removed.empty()) return;
    const std::string was = state().synced;  // before set_storage cleared it
    set_storage(std::move(kept), p->count - static_cast<uint32_t>(removed.size()));
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.remove_clips) hooks.remove_clips(removed);
    if (!was.empty()) state().synced = model_signature();
}

FL_CALL void playlist_refresh() { ++state().calls.refreshes; }
FL_CALL void playlist_redraw(int32_t what) {
    ++state().calls.redraws;
    state().calls.last_redraw = what;
}
FL_CALL void window_update(void* window) {
    if (window == reinterpret_cast<void*>(engine_image_address("playlist.window"))) ++state().calls.window_updates;
}

FL_CALL void audio_clip_offsets(uint8_t* record, double start, double end) {
    EnginePlaylistCalls& c = state().calls;
    ++c.offsets;
    c.offsets_start = start;
    c.offsets_end = end;
    std::memcpy(record + START_AT, &start, 8);
    std::memcpy(record + END_AT, &end, 8);
}

void place_song(ImageBuilder& b, const EngineImageOptions& options) {
    place(b, IMAGE_DATA, "playlist.object", "{abs64 playlist.class} 00 00 00 00 00 00 00 00  00 00 00 00  00 00 00 00");
    // The song: its 8 bytes at byte 20 point at the playlist.
    place(b, IMAGE_DATA, "song.object", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 {abs64 playlist.object} 00 00 00 00");
    place(b, IMAGE_DATA, "song.list", "{abs64 song.object}");
    place(b, IMAGE_DATA, "song.table", "{abs64 song.list}");
    place(b, IMAGE_DATA, "song.index", "00 00 00 00 00 00 00 00");
    // mov rax, [table]; movsxd rcx, [index]; mov rax, [rax+rcx*8]; ret
    if (!options.omit.count("song.getter"))
        place(b, IMAGE_CODE, "song.getter", "48 8B 05 {disp32 song.table} 48 63 0D {disp32 song.index} 48 8B 04 C8 C3");
    else
        place(b, IMAGE_CODE, "song.getter", "48 8B 05 {disp32 song.table} 48 8B 00 C3");
    place_hooked_entry(b, "song.getter.entry", reinterpret_cast<const void*>(&song_getter_entered), "song.getter");
}

void place_playlist_class(ImageBuilder& b) {
    place_thunk(b, "playlist.add", "", reinterpret_cast<const void*>(&playlist_add));
    place_thunk(b, "playlist.init_record", "", reinterpret_cast<const void*>(&playlist_init_record));
    place_thunk(b, "playlist.pack", "", reinterpret_cast<const void*>(&playlist_pack));
    place(b, IMAGE_CODE, "playlist.destroy", "C3");
    place_class(b, "playlist.class", "TPlaylist", {"playlist.destroy", "playlist.add", "playlist.init_record", "playlist.pack"});
}

void place_refresh_site(ImageBuilder& b, const EngineImageOptions& options) {
    // A build whose site is not preceded by the getter's call has the getter found by its own bytes.
    const std::string getter_call = options.omit.count("playlist.getter_call") ? "90 90 90 90 90" : "E8 {rel32 song.getter.entry}";
    place_thunk(b, "playlist.refresh", "", reinterpret_cast<const void*>(&playlist_refresh));
    place_thunk(b, "playlist.redraw", "", reinterpret_cast<const void*>(&playlist_redraw));
    place_thunk(b, "window.update", "", reinterpret_cast<const void*>(&window_update));
    place(b, IMAGE_DATA, "playlist.window", "{abs64 playlist.window.class} 00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "playlist.window.holder", "{abs64 playlist.window}");
    place(b, IMAGE_DATA, "playlist.window_var", "{abs64 playlist.window.holder}");
    place_class(b, "playlist.window.class", "TEventEditForm", {"playlist.destroy"});
    // FL's repaint after an edit: call song getter; mov rax, [rax+14h]; mov rcx, rax; mov rbx, [rax];
    // call [rbx+18h] (Pack); call refresh; mov ecx, 7; call redraw; mov rax, [window]; mov rcx, [rax];
    // call update.
    place(b, IMAGE_CODE, "playlist.repaint",
          "53 48 83 EC 20 " + getter_call + " {at playlist.refresh_site} 48 8B 40 14 48 89 C1 48 8B 18 FF 53 18"
          "E8 {rel32 playlist.refresh} B9 07 00 00 00 E8 {rel32 playlist.redraw}"
          "48 8B 05 {disp32 playlist.window_var} 48 8B 08 E8 {rel32 window.update} 48 83 C4 20 5B C3");
}

void place_clip_offsets(ImageBuilder& b) {
    place(b, IMAGE_RDATA, "clip.offsets.constant", "00 00 00 00 00 00 F0 3F");  // 1.0
    place_thunk(b, "clip.offsets.cpp", "", reinterpret_cast<const void*>(&audio_clip_offsets));
    // push rbp, rsi, rbx; sub rsp, 60h; mov rbp, rsp; keep xmm8, xmm7, xmm6; mov rbx, rcx; movapd xmm6, xmm1;
    // movapd xmm7, xmm2; movsd xmm0, [1.0]; then the frame is undone and C++ goes on with rcx, xmm1, xmm2.
    place(b, IMAGE_CODE, "clip.offsets",
          "55 56 53 48 83 EC 60 48 8B EC 66 44 0F 7F 45 50 66 0F 7F 7D 40 66 0F 7F 75 30 48 89 CB"
          "66 0F 29 CE 66 0F 29 D7 F2 0F 10 05 {disp32 clip.offsets.constant}"
          "66 0F 6F 75 30 66 0F 6F 7D 40 66 44 0F 6F 45 50 48 8D 65 60 5B 5E 5D E9 {rel32 clip.offsets.cpp}");
}

}  // namespace

void place_playlist_routines(ImageBuilder& b, const EngineImageOptions& options) {
    state() = PlaylistState{};
    place_song(b, options);
    place_playlist_class(b);
    if (!options.omit.count("playlist.refresh_site")) place_refresh_site(b, options);
    if (!options.omit.count("clip.offsets")) place_clip_offsets(b);
}

void start_playlist_routines(const EngineImageOptions& options) {
    playlist().stride = static_cast<uint32_t>(options.clip_stride ? options.clip_stride
                                                                   : engine_layout_2026(options) ? 88 : 80);
    set_storage({}, 0);
    load_project_clips();
}

EnginePlaylistCalls& engine_playlist_calls() { return state().calls; }
