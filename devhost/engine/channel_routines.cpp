// FL's Channel Rack: channel objects with their class table (the sample
// loader in slot 42), the add-channel site with FL's "AudioTrack.fst", the
// channel delete routine, and the Sampler create site in FL 2025's and FL
// 2026's shapes.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "devhost/engine/fst_file.h"
#include "engine/fl_call.h"

namespace {

constexpr size_t CHANNEL_BYTES = 0x300;
constexpr size_t INDEX_AT = 156;
constexpr int32_t TYPE_AT = 0x1C8;
constexpr int32_t SAMPLER_INDEX_AT = 0x2A0;
constexpr size_t CHANNEL_LIMIT = 999;
constexpr int TYPE_SAMPLER = 0, TYPE_GENERATOR = 2, TYPE_AUDIO_CLIP = 4;

struct ChannelObject {
    alignas(16) uint8_t bytes[CHANNEL_BYTES];
};

struct ChannelsState {
    bool sampler_index_off = false;   // a build whose Sampler index field is not the channel's
    bool sampler_as_generator = false;  // a build that makes a generator for the Sampler routine
    std::vector<std::unique_ptr<ChannelObject>> objects;  // by global index
    std::vector<EngineChannel> channels;                  // the engine's own when no project is connected
    uint16_t sampler_load_flags = 0;                      // what the last Sampler load was given
};

ChannelsState& state() {
    static ChannelsState s;
    return s;
}

void put_i32(ChannelObject& o, size_t at, int32_t v) { std::memcpy(o.bytes + at, &v, 4); }

// The objects stand for the channels of the project, index by index.
void lay_out_objects() {
    ChannelsState& s = state();
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.channels) s.channels = hooks.channels();
    s.objects.resize(s.channels.size());
    uint64_t table = engine_image_address("channel.class");
    for (size_t i = 0; i < s.channels.size(); ++i) {
        if (!s.objects[i]) s.objects[i] = std::make_unique<ChannelObject>();
        ChannelObject& o = *s.objects[i];
        std::memset(o.bytes, 0, CHANNEL_BYTES);
        std::memcpy(o.bytes, &table, 8);
        put_i32(o, INDEX_AT, static_cast<int32_t>(i << 16));
        put_i32(o, TYPE_AT, s.channels[i].type);
        if (s.channels[i].type == TYPE_SAMPLER)
            put_i32(o, SAMPLER_INDEX_AT, static_cast<int32_t>(i) + (s.sampler_index_off ? 1 : 0));
    }
    // FL's channel rack object: its count at byte 16, read by FL's plugin lookups.
    auto count = static_cast<int32_t>(s.channels.size());
    uintptr_t rack = engine_image_address("channels.rack");
    if (rack) std::memcpy(reinterpret_cast<void*>(rack + 16), &count, 4);
}

void* add(const EngineChannel& c) {
    ChannelsState& s = state();
    lay_out_objects();
    if (s.channels.size() >= CHANNEL_LIMIT) return nullptr;
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.add_channel) hooks.add_channel(c);
    else s.channels.push_back(c);
    lay_out_objects();
    return s.objects.back().get();
}

int index_of(const void* channel) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(channel) + INDEX_AT, 4);
    return v >> 16;
}

void set_channel(int index, const EngineChannel& c) {
    ChannelsState& s = state();
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.set_channel) hooks.set_channel(index, c);
    if (index >= 0 && static_cast<size_t>(index) < s.channels.size()) s.channels[index] = c;
    put_i32(*s.objects[index], TYPE_AT, c.type);
}

bool is_sample_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    bool wav = path.size() > 4 && (path.compare(path.size() - 4, 4, ".wav") == 0 || path.compare(path.size() - 4, 4, ".WAV") == 0);
    return in.gcount() == 4 && (!wav || std::memcmp(head, "RIFF", 4) == 0);
}

FL_CALL void* add_channel(int32_t, const char16_t* preset, uint8_t, uint8_t) {
    if (!preset) return nullptr;
    if (preset == reinterpret_cast<const char16_t*>(engine_image_address("text.audio_track")) ||
        std::u16string(preset) == u"AudioTrack.fst")
        return add({TYPE_AUDIO_CLIP, "", ""});
    std::string plugin;
    if (!read_fst_plugin(engine_text_utf8(preset), plugin)) return nullptr;  // FL's null channel
    return add({TYPE_GENERATOR, "", plugin});
}

FL_CALL void* sampler_create(int32_t, uint8_t, uint8_t) {
    return add({state().sampler_as_generator ? TYPE_GENERATOR : TYPE_SAMPLER, "", ""});
}

// FL's slot 42: loads a sample into the channel. A Sampler load without the
// Sampler's flag (0x20) makes the channel an audio clip, as FL does.
FL_CALL void load_sample(void* channel, const char16_t* path, int32_t, uint32_t flags, int64_t, double) {
    int index = index_of(channel);
    ChannelsState& s = state();
    if (index < 0 || static_cast<size_t>(index) >= s.channels.size()) return;
    std::string file = engine_text_utf8(path);
    if (!is_sample_file(file)) return;  // FL shows its own error and loads nothing
    EngineChannel c = s.channels[index];
    if (c.type == TYPE_SAMPLER) s.sampler_load_flags = static_cast<uint16_t>(flags);
    if (c.type == TYPE_SAMPLER && !(flags & 0x20)) c.type = TYPE_AUDIO_CLIP;
    c.sample = file;
    set_channel(index, c);
}

FL_CALL void channel_delete(int32_t index, uint8_t, uint8_t) {
    ChannelsState& s = state();
    lay_out_objects();
    if (index < 0 || static_cast<size_t>(index) >= s.channels.size()) return;
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.delete_channel) hooks.delete_channel(index);
    else s.channels.erase(s.channels.begin() + index);
    lay_out_objects();
}

FL_CALL void channel_noop() {}


// FL's code that makes an audio-clip channel from its preset and loads a
// sample into it; found by its bytes, never run.
void place_add_channel_site(ImageBuilder& b, const EngineImageOptions& options) {
    std::string loader = engine_layout_2026(options)
                             ? "48 8B 33 FF 96 50 01 00 00"  // mov rsi, [rbx]; call [rsi+150h]
                             : "F2 0F 10 05 {disp32 channels.load_constant} F2 0F 11 44 24 28 48 8B 33 FF 96 50 01 00 00";
    std::string filler;
    for (int i = 67; i < 154; ++i) filler += " 90";
    place(b, IMAGE_CODE, "channels.add_site",
          "48 8D 4D F0 48 8D 15 {disp32 text.audio_track} E8 {rel32 fl.string_assign} 83 C9 FF 48 8B 55 F0"
          "41 B0 01 41 B1 01 E8 {rel32 channels.add} 48 89 C3 83 BB " + hex_le32(TYPE_AT) + " 04"
          "75 20 8B 8B 9C 00 00 00 33 D2 4C 0F B6 05 {disp32 channels.delete_flag} E8 {rel32 channels.delete}" +
              filler +
              " 4C 0F B7 0D {disp32 channels.load_flags} 48 C7 44 24 20 00 00 00 00 " + loader + " C3");
}

// FL's code that makes a Sampler and loads a sample into it (layout A with
// its double constant, B without), never run.
void place_sampler_site(ImageBuilder& b, bool layout_2026, const std::string& label) {
    const std::string head = "83 C9 FF 8B 55 E8 3B D0 89 55 E8 0F 94 C2 41 B0 01 E8 {rel32 sampler.create}";
    const std::string middle =
        "48 8B 05 {disp32 sampler.any} 48 8B 00 8B 40 10 8B 4D E8 3B C8 89 4D E8 7D 30 48 8B 05 {disp32 sampler.any}"
        "48 8B 08 8B 55 E8 E8 {rel32 channel.noop} 48 89 C7 48 8B 4D F0 48 8D 55 F0 41 89 D8 48 8B 45 F0 4C 8B 28"
        "41 FF 55 18 48 0F B7 05 {disp32 sampler.flags} 48 89 F9 48 8B 55 F0 4C 0F B6 45 E0 44 8B C8"
        "66 44 0B 8D 00 01 00 00 48 C7 44 24 20 00 00 00 00";
    const std::string index = hex_le32(SAMPLER_INDEX_AT);
    if (!layout_2026)
        place(b, IMAGE_CODE, label,
              head + " 48 8B 0D {disp32 sampler.any} 48 8B 09 8B 90 " + index + " 4D 33 C0 E8 {rel32 channel.noop}" +
                  middle + " F2 0F 10 05 {disp32 sampler.constant} F2 0F 11 44 24 28 48 8B 3F FF 97 50 01 00 00 C3");
    else
        place(b, IMAGE_CODE, label,
              head + " 8B 88 " + index + " E8 {rel32 channel.noop}" + middle + " 48 8B 3F FF 97 50 01 00 00 C3");
}

void place_channel_class(ImageBuilder& b) {
    std::vector<std::string> routines(43, "channel.noop");
    routines[42] = "channel.load_sample";
    place_class(b, "channel.class", "TPluginChannel", routines);
}

}  // namespace

void place_channel_routines(ImageBuilder& b, const EngineImageOptions& options) {
    ChannelsState& s = state();
    s.objects.clear();
    s.sampler_load_flags = 0;
    s.sampler_index_off = options.omit.count("sampler.index_field") > 0;
    s.sampler_as_generator = options.omit.count("sampler.type") > 0;
    place_wide_text(b, "text.audio_track", u"AudioTrack.fst");
    place(b, IMAGE_DATA, "channels.load_flags", "05 00 00 00 00 00 00 00");
    place(b, IMAGE_RDATA, "channels.load_constant", "00 00 00 00 00 00 F0 BF");  // -1.0
    place(b, IMAGE_DATA, "channels.delete_flag", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "sampler.flags", "03 00 00 00 00 00 00 00");
    place(b, IMAGE_RDATA, "sampler.constant", "00 00 00 00 00 00 F0 BF");
    place(b, IMAGE_DATA, "sampler.any", "00 00 00 00 00 00 00 00");
    place_thunk(b, "channel.noop", "", reinterpret_cast<const void*>(&channel_noop));
    place_thunk(b, "channel.load_sample", "", reinterpret_cast<const void*>(&load_sample));
    place_thunk(b, "channels.add", "", reinterpret_cast<const void*>(&add_channel));
    place_thunk(b, "sampler.create", "", reinterpret_cast<const void*>(&sampler_create));
    place_thunk(b, "channels.delete.cpp", "", reinterpret_cast<const void*>(&channel_delete));
    // push rbp, rdi, rsi, rbx; sub rsp, 88h; mov rbp, rsp; mov [rbp+44h], ecx; mov [rbp+4Bh], dl;
    // then mov ecx, [rbp+44h], the frame undone, and C++ goes on.
    place(b, IMAGE_CODE, "channels.delete",
          "55 57 56 53 48 81 EC 88 00 00 00 48 8B EC 89 4D 44 88 55 4B 8B 4D 44 48 8D A5 88 00 00 00 5B 5E 5F 5D"
          "E9 {rel32 channels.delete.cpp}");
    place_channel_class(b);
    place_add_channel_site(b, options);
    if (!options.omit.count("sampler.site")) place_sampler_site(b, engine_layout_2026(options), "sampler.site");
}

void start_channel_routines() {
    if (!engine_project_hooks().channels) state().channels.clear();
    lay_out_objects();
}

int engine_channel_type(int index) {
    ChannelsState& s = state();
    lay_out_objects();
    return index >= 0 && static_cast<size_t>(index) < s.channels.size() ? s.channels[index].type : -1;
}

std::vector<EngineChannel> engine_channels() {
    lay_out_objects();
    return state().channels;
}

void place_engine_sampler_site(ImageBuilder& b, bool layout_2026, const std::string& label) {
    place_sampler_site(b, layout_2026, label);
}

uint16_t engine_sampler_load_flags() { return state().sampler_load_flags; }

int engine_add_channel(const EngineChannel& channel) {
    if (!add(channel)) return -1;
    return static_cast<int>(state().channels.size()) - 1;
}
