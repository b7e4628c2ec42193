/*
 * Creates and deletes channels by calling FL routines located through byte patterns. The searches
 * fill two records, one for audio channels, strings and deletion, the other for the Sampler, and a
 * record counts as found only when its create routine is nonzero. Creation resolves the routines,
 * checks the path, makes the channel under a guard and takes its index from the returned object.
 * For audio clips and Samplers the object's type and loader are checked before the sample is
 * loaded through the channel's own function table. Presets skip that step, because FL builds the
 * channel from the .fst itself.
 */
#include "engine/channels.h"

#include <cstring>

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "platform/files.h"

namespace {

using StringAssignFn = void(FL_CALL*)(void** string, const char16_t* text);
using StringFromTextFn = void(FL_CALL*)(void** string, const char* text);
using StringClearFn = void(FL_CALL*)(void** string);
using AddChannelFn = void*(FL_CALL*)(int32_t where, void* preset, uint8_t, uint8_t);
using SamplerCreateFn = void*(FL_CALL*)(int32_t where, uint8_t, uint8_t);
using LoadSampleFn = void(FL_CALL*)(void* channel, void* path, int32_t, uint32_t flags, int64_t, double constant);
using ChannelDeleteFn = void(FL_CALL*)(int32_t index, uint8_t, uint8_t);

constexpr const char* AUDIO_NOT_FOUND = "FL's audio clip routines were not found (FL version changed?)";
// The four-byte index field at 156 ends at 160, so probing this many bytes covers it.
constexpr size_t CHANNEL_BYTES = 160;
constexpr size_t CHANNEL_INDEX_AT = 156;
// Slot 42 of eight-byte entries lies at 42 * 8 = 336 = 0x150, and a table readable for 0x158 bytes
// includes that whole slot.
constexpr size_t LOADER_SLOT_AT = 0x150;
constexpr size_t CHANNEL_TABLE_BYTES = 0x158;
constexpr int32_t TYPE_SAMPLER = 0, TYPE_AUDIO_CLIP = 4;

// The offsets in search_channels count from this pattern's first byte, so adding or dropping an
// entry means adjusting them all.
const int16_t ADD_CHANNEL_SITE[] = {0x48, 0x8D, 0x4D, -1,   0x48, 0x8D, 0x15, -1,   -1,   -1,   -1,
                                    0xE8, -1,   -1,   -1,   -1,   0x83, 0xC9, 0xFF, 0x48, 0x8B, 0x55,
                                    -1,   0x41, 0xB0, 0x01, 0x41, 0xB1, 0x01, 0xE8, -1,   -1,   -1,
                                    -1,   0x48, 0x89, 0xC3, 0x83, 0xBB, -1,   -1,   -1,   -1,   0x04};
const int16_t STRING_FROM_TEXT[] = {0x55, 0x53, 0x48, 0x83, 0xEC, 0x38, 0x48, 0x8B, 0xEC, 0x48,
                                    0x89, 0x4D, 0x20, 0x48, 0x89, 0x55, 0x28, 0x90, 0x48, 0x8B};
// Compared with the start of the delete candidate, so that a call found at the expected distance
// is not taken for the delete routine on position alone.
const uint8_t CHANNEL_DELETE_PROLOGUE[] = {0x55, 0x57, 0x56, 0x53, 0x48, 0x81, 0xEC, 0x88, 0x00, 0x00,
                                           0x00, 0x48, 0x8B, 0xEC, 0x89, 0x4D, 0x44, 0x88, 0x55, 0x4B};

// The Sampler create sites: layout A keeps a double constant, layout B none.
#define SAMPLER_SITE_HEAD                                                                                          \
    0x83, 0xC9, 0xFF, 0x8B, 0x55, -1, 0x3B, 0xD0, 0x89, 0x55, -1, 0x0F, 0x94, 0xC2, 0x41, 0xB0, 0x01, 0xE8, -1, -1, \
        -1, -1
#define SAMPLER_SITE_MIDDLE                                                                                         \
    0x48, 0x8B, 0x05, -1, -1, -1, -1, 0x48, 0x8B, 0x00, 0x8B, 0x40, -1, 0x8B, 0x4D, -1, 0x3B, 0xC8, 0x89, 0x4D, -1, \
        0x7D, -1, 0x48, 0x8B, 0x05, -1, -1, -1, -1, 0x48, 0x8B, 0x08, 0x8B, 0x55, -1, 0xE8, -1, -1, -1, -1, 0x48,    \
        0x89, 0xC7, 0x48, 0x8B, 0x4D, -1, 0x48, 0x8D, 0x55, -1, 0x41, 0x89, 0xD8, 0x48, 0x8B, 0x45, -1, 0x4C, 0x8B,  \
        0x28, 0x41, 0xFF, 0x55, 0x18, 0x48, 0x0F, 0xB7, 0x05, -1, -1, -1, -1, 0x48, 0x89, 0xF9, 0x48, 0x8B, 0x55, -1, \
        0x4C, 0x0F, 0xB6, 0x45, -1, 0x44, 0x8B, 0xC8, 0x66, 0x44, 0x0B, 0x8D, -1, -1, -1, -1, 0x48, 0xC7, 0x44,     \
        0x24, 0x20, 0x00, 0x00, 0x00, 0x00
#define SAMPLER_SITE_LOADER_CALL 0x48, 0x8B, 0x3F, 0xFF, 0x97, 0x50, 0x01, 0x00, 0x00
const int16_t SAMPLER_SITE_A[] = {SAMPLER_SITE_HEAD,
                                  0x48, 0x8B, 0x0D, -1, -1, -1, -1, 0x48, 0x8B, 0x09, 0x8B, 0x90, -1, -1, -1, -1,
                                  0x4D, 0x33, 0xC0, 0xE8, -1, -1, -1, -1,
                                  SAMPLER_SITE_MIDDLE,
                                  0xF2, 0x0F, 0x10, 0x05, -1, -1, -1, -1, 0xF2, 0x0F, 0x11, 0x44, 0x24, 0x28,
                                  SAMPLER_SITE_LOADER_CALL};
const int16_t SAMPLER_SITE_B[] = {SAMPLER_SITE_HEAD, 0x8B, 0x88, -1, -1, -1, -1, 0xE8, -1, -1, -1, -1,
                                  SAMPLER_SITE_MIDDLE, SAMPLER_SITE_LOADER_CALL};
#undef SAMPLER_SITE_HEAD
#undef SAMPLER_SITE_MIDDLE
#undef SAMPLER_SITE_LOADER_CALL
// search_sampler reads at fixed offsets into these patterns. A lost or added entry in the shared
// macros would shift them, and these counts stop the build when that happens.
static_assert(sizeof SAMPLER_SITE_A / sizeof SAMPLER_SITE_A[0] == 175);
static_assert(sizeof SAMPLER_SITE_B / sizeof SAMPLER_SITE_B[0] == 148);

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

// A create of 0 means not found. search_sampler fills a separate copy first, so a half-read site
// never reaches the shared record.
struct SamplerRoutines {
    bool searched = false;
    uintptr_t create = 0;
    int32_t index_offset = 0;
    uint16_t flags = 0;
    double constant = 0;
};

ChannelRoutines& channels_state() {
    static ChannelRoutines r;
    return r;
}

SamplerRoutines& sampler_state() {
    static SamplerRoutines r;
    return r;
}

uint8_t byte_at(uintptr_t p) { return *reinterpret_cast<const uint8_t*>(p); }
// Copied bytewise because an address taken from code need not be aligned for its type.
uint16_t u16_at(uintptr_t p) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(p), 2);
    return v;
}
double f64_at(uintptr_t p) {
    double v;
    std::memcpy(&v, reinterpret_cast<const void*>(p), 8);
    return v;
}
// The range is probed first, so an offset that runs into unreadable memory gives false instead of
// a fault.
bool bytes_at(uintptr_t p, std::initializer_list<uint8_t> bytes) {
    return is_readable_range(p, bytes.size()) && std::memcmp(reinterpret_cast<const void*>(p), bytes.begin(), bytes.size()) == 0;
}

// The size includes the closing zero: 14 characters and the terminator make 15 * 2 = 30 bytes, so
// a longer text with the same beginning does not match.
bool is_audio_track_text(uintptr_t text) {
    static const char16_t NAME[] = u"AudioTrack.fst";
    return is_readable_range(text, sizeof NAME) && std::memcmp(reinterpret_cast<const void*>(text), NAME, sizeof NAME) == 0;
}

// Where the site reaches the channel's loader (slot 42), and with which constant.
bool read_loader_shape(uintptr_t p, ChannelRoutines& r) {
    // In this shape the constant is loaded at 171, with its displacement at 175 to 178, and the
    // loader call follows at 188. The value is copied out now, so later loads need not read FL's
    // memory for it.
    if (bytes_at(p + 171, {0xF2, 0x0F, 0x10, 0x05}) && bytes_at(p + 188, {0xFF, 0x96, 0x50, 0x01, 0x00, 0x00})) {
        uintptr_t constant = rip_target(p + 175, p + 179);
        if (!is_readable_range(constant, 8)) return false;
        r.load_constant = f64_at(constant);
        return true;
    }
    // This shape has the loader call at 174 and no constant to read, so -1.0 is passed, the same
    // value search_sampler demands of its layouts.
    if (bytes_at(p + 171, {0x48, 0x8B, 0x33}) && bytes_at(p + 174, {0xFF, 0x96, 0x50, 0x01, 0x00, 0x00})) {
        r.load_constant = -1.0;
        return true;
    }
    return false;
}

// Takes the call 62 bytes after the add-channel site, but only when the bytes before it and the
// start of its target both match. A result of 0 makes only delete_channel fail; creation still
// works.
uintptr_t find_channel_delete(uintptr_t p) {
    if (!bytes_at(p + 46, {0x8B, 0x8B}) || !bytes_at(p + 52, {0x33, 0xD2, 0x4C, 0x0F, 0xB6, 0x05}) ||
        !bytes_at(p + 62, {0xE8}) || !is_readable_range(p + 62, 5))
        return 0;
    uintptr_t target = call_target(p + 62);
    return is_readable_range(target, sizeof CHANNEL_DELETE_PROLOGUE) &&
                   std::memcmp(reinterpret_cast<const void*>(target), CHANNEL_DELETE_PROLOGUE,
                               sizeof CHANNEL_DELETE_PROLOGUE) == 0
               ? target
               : 0;
}

void search_channels(ChannelRoutines& r) {
    uintptr_t p = scan_unique(ADD_CHANNEL_SITE, count_of(ADD_CHANNEL_SITE));
    // The furthest check made from p ends at 188 + 6 = 194, so 200 readable bytes cover the reads
    // below.
    if (!p || !is_readable_range(p, 200)) return;
    r.preset_name = rip_target(p + 7, p + 11);
    r.string_assign = call_target(p + 11);
    r.add_channel = call_target(p + 29);
    r.type_offset = read_i32(p + 39);
    // If this instruction or its variable is not as expected, load_flags stays 0 and the validity
    // test below rejects the site.
    if (bytes_at(p + 154, {0x4C, 0x0F, 0xB7, 0x0D})) {
        uintptr_t flags = rip_target(p + 158, p + 162);
        if (is_readable_range(flags, 2)) r.load_flags = u16_at(flags);
    }
    bool shape = read_loader_shape(p, r);
    uintptr_t q = scan_unique(STRING_FROM_TEXT, count_of(STRING_FROM_TEXT));
    // The call to the clear routine is at 40 and is five bytes long, hence the 45 bytes probed.
    if (q && is_readable_range(q, 45) && byte_at(q + 40) == 0xE8) {
        r.string_from_text = q;
        r.string_clear = call_target(q + 40);
    }
    // The preset text ties the site to audio clips, and the range on type_offset keeps a misread
    // displacement from being used as a field position.
    bool valid = shape && is_audio_track_text(r.preset_name) && r.type_offset >= 1 && r.type_offset <= 4096 &&
                 r.load_flags != 0 && r.string_from_text && r.string_clear;
    if (!valid) {
        // Zeroing add_channel marks the record as not found, although other fields may already be
        // filled. Code using the record must therefore go through resolve_channel_routines first.
        r.add_channel = 0;
        return;
    }
    r.channel_delete = find_channel_delete(p);
}

void search_sampler(SamplerRoutines& s) {
    uintptr_t a = scan_unique(SAMPLER_SITE_A, count_of(SAMPLER_SITE_A));
    uintptr_t b = scan_unique(SAMPLER_SITE_B, count_of(SAMPLER_SITE_B));
    // Exactly one layout must be found. With both or neither, the choice would be a guess and the
    // record stays empty.
    if ((a != 0) == (b != 0)) return;
    SamplerRoutines found;
    if (a) {
        // The two layouts share their first 22 bytes, so the create call is at 17 in both. Layout
        // A then has 13 bytes more before the common middle part, which is why its flags are read
        // at 116 and those of B at 103.
        found.create = call_target(a + 17);
        found.index_offset = read_i32(a + 34);
        uintptr_t flags = rip_target(a + 116, a + 120), constant = rip_target(a + 156, a + 160);
        if (!is_readable_range(flags, 2) || !is_readable_range(constant, 8)) return;
        found.flags = u16_at(flags);
        found.constant = f64_at(constant);
    } else {
        found.create = call_target(b + 17);
        found.index_offset = read_i32(b + 24);
        uintptr_t flags = rip_target(b + 103, b + 107);
        if (!is_readable_range(flags, 2)) return;
        found.flags = u16_at(flags);
        found.constant = -1.0;
    }
    // Only flags of 3 and a constant of -1.0 are accepted, because both go to the loader as
    // arguments. Any other values leave the Sampler unavailable.
    if (found.flags == 3 && found.constant == -1.0 && found.index_offset >= 256 && found.index_offset <= 4096 &&
        is_executable_address(found.create)) {
        // The assignment replaces the whole record, and without this line it would set the
        // searched flag back to false.
        found.searched = true;
        s = found;
    }
}

bool file_exists(const std::string& path, bool allow_folder) {
    PathKind kind = path_kind(path);
    return kind == PATH_FILE || (allow_folder && kind == PATH_FOLDER);
}

// Keeps the dot and lowers ASCII letters only, so "Kick.WAV" gives ".wav". A dot in a folder name
// is found too: "a.b/kick" gives ".b/kick", which matches no known extension.
std::string lower_extension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return ext;
}

// The index is in the upper 16 bits of the field: 0x00050000 is channel 5. The caller must have
// probed CHANNEL_BYTES first.
int channel_index(uintptr_t channel) { return read_i32(channel + CHANNEL_INDEX_AT) >> 16; }

// The object's first eight bytes point to its function table. Both the table and the slot's target
// are checked, since load_into_channel jumps there without further tests.
bool loader_callable(uintptr_t channel) {
    uintptr_t table = read_u64(channel);
    return is_readable_range(table, CHANNEL_TABLE_BYTES) && is_executable_address(read_u64(table + LOADER_SLOT_AT));
}

// The new channel is of the type asked for, with a loader FL can call.
bool made_as(uintptr_t channel, int32_t want, const char* what, int index, std::string& error) {
    // Both callers have probed these four bytes before coming here.
    int type = read_i32(channel + channels_state().type_offset);
    if (type != want) {
        error = "FL created a channel of type " + std::to_string(type) + " instead of " + what + " (channel " +
                std::to_string(index) + ")";
        return false;
    }
    if (!loader_callable(channel)) {
        error = "unexpected channel object layout";
        return false;
    }
    return true;
}

// Carries the loader's arguments through the plain context pointer, because the callback is a bare
// function pointer and cannot capture them.
struct LoadContext {
    uintptr_t channel;
    uint32_t flags;
    double constant;
};

void load_into_channel(void* string, void* context) {
    auto* c = static_cast<LoadContext*>(context);
    // The inner read fetches the table and the outer one the slot. made_as must have accepted the
    // channel before this runs.
    auto load = reinterpret_cast<LoadSampleFn>(read_u64(read_u64(c->channel) + LOADER_SLOT_AT));
    load(reinterpret_cast<void*>(c->channel), string, 0, c->flags, 0, c->constant);
}

// The loader returns nothing, so true means that the guarded call completed, not that FL accepted
// the sample.
bool load_sample(const char* label, uintptr_t channel, const std::string& path, uint32_t flags, double constant,
                 std::string& error) {
    LoadContext context{channel, flags, constant};
    return with_fl_string_from_text(label, path, load_into_channel, &context, error);
}

}  // namespace

bool resolve_channel_routines(std::string& error) {
    ChannelRoutines& r = searched_once(channels_state(), search_channels);
    if (r.add_channel) return true;
    error = AUDIO_NOT_FOUND;
    return false;
}

const ChannelRoutines& channel_routines() { return channels_state(); }

// The routines must already be resolved, because this function does not search for them and would
// otherwise call address 0.
bool with_fl_string_from_text(const std::string& label, const std::string& text, void (*use)(void* string, void* context),
                              void* context, std::string& error) {
    const ChannelRoutines& r = channels_state();
    auto from_text = reinterpret_cast<StringFromTextFn>(r.string_from_text);
    auto clear = reinterpret_cast<StringClearFn>(r.string_clear);
    const char* bytes = text.c_str();
    return fl_guarded(
        label,
        [&] {
            // The string starts as null and belongs to this call. It is cleared right after use
            // returns, so the callback must not keep the pointer.
            void* string = nullptr;
            from_text(&string, bytes);
            use(string, context);
            clear(&string);
        },
        error);
}

int create_audio_channel(const std::string& path, std::string& error) {
    if (!resolve_channel_routines(error)) return -1;
    // A folder passes here as well as a file, unlike in create_sampler_channel.
    if (!file_exists(path, true)) {
        error = "sample not found: " + path;
        return -1;
    }
    const ChannelRoutines& r = channels_state();
    auto assign = reinterpret_cast<StringAssignFn>(r.string_assign);
    auto add = reinterpret_cast<AddChannelFn>(r.add_channel);
    auto clear = reinterpret_cast<StringClearFn>(r.string_clear);
    auto preset = reinterpret_cast<const char16_t*>(r.preset_name);
    // Set inside the guarded call and judged after it, so a null result from FL gets its own
    // message, apart from a guard failure.
    void* made = nullptr;
    bool ok = fl_guarded(
        "audio channel create",
        [&] {
            void* string = nullptr;
            // FL's own preset name selects the audio-clip channel; the sample's path comes in only
            // later, with load_sample.
            assign(&string, preset);
            made = add(-1, string, 1, 1);
            clear(&string);
        },
        error);
    if (!ok) return -1;
    auto channel = reinterpret_cast<uintptr_t>(made);
    if (!channel) {
        error = "FL did not create the channel (channel limit reached?)";
        return -1;
    }
    // The type field gets its own probe because type_offset may be as large as 4096, far beyond
    // the first 160 bytes.
    if (!is_readable_range(channel, CHANNEL_BYTES) || !is_readable_range(channel + r.type_offset, 4)) {
        error = "unexpected channel object";
        return -1;
    }
    int index = channel_index(channel);
    if (!made_as(channel, TYPE_AUDIO_CLIP, "an audio clip", index, error)) return -1;
    if (!load_sample("audio channel load sample", channel, path, r.load_flags, r.load_constant, error)) return -1;
    return index;
}

int create_sampler_channel(const std::string& path, std::string& error) {
    // The channel record is needed here too, since it supplies type_offset and the string routines
    // that load_sample uses.
    if (!resolve_channel_routines(error)) return -1;
    const SamplerRoutines& s = searched_once(sampler_state(), search_sampler);
    if (!s.create) {
        error = "FL's sampler channel routines were not found (FL version changed?)";
        return -1;
    }
    if (!file_exists(path, false)) {
        error = "sample not found: " + path;
        return -1;
    }
    static const char* const SAMPLE_TYPES[] = {".wav", ".flac", ".aif", ".aiff", ".ogg", ".mp3"};
    std::string ext = lower_extension(path);
    bool known = false;
    // The extension must equal an entry exactly, and a path without a dot gives an empty one,
    // which is refused before FL makes any channel.
    for (const char* t : SAMPLE_TYPES) known = known || ext == t;
    if (!known) {
        error = "unsupported sample type (use .wav, .flac, .aif(f), .ogg or .mp3): " + path;
        return -1;
    }
    const ChannelRoutines& r = channels_state();
    auto create = reinterpret_cast<SamplerCreateFn>(s.create);
    void* made = nullptr;
    if (!fl_guarded("sampler channel create", [&] { made = create(-1, 1, 1); }, error)) return -1;
    auto channel = reinterpret_cast<uintptr_t>(made);
    if (!channel) {
        error = "FL did not create the channel (channel limit reached?)";
        return -1;
    }
    if (!is_readable_range(channel, CHANNEL_BYTES) || !is_readable_range(channel + r.type_offset, 4) ||
        !is_readable_range(channel + s.index_offset, 4)) {
        error = "unexpected channel object";
        return -1;
    }
    int index = channel_index(channel);
    // The same index is stored twice, shifted at 156 and plain at index_offset: 0x00030000 there
    // must go with 3 here. A mismatch means that the offsets do not fit this object, so nothing is
    // loaded into it.
    if (read_i32(channel + s.index_offset) != index) {
        error = "unexpected channel object layout (index fields disagree)";
        return -1;
    }
    if (!made_as(channel, TYPE_SAMPLER, "a Sampler", index, error)) return -1;
    // Adds one bit to the site's flags: 3 | 0x20 = 0x23.
    if (!load_sample("sampler channel load sample", channel, path, s.flags | 0x20u, s.constant, error)) return -1;
    // Read again because made_as saw the type before the load, and loading runs FL code on the
    // channel.
    int type = read_i32(channel + r.type_offset);
    if (type != TYPE_SAMPLER) {
        error = "channel " + std::to_string(index) + " is type " + std::to_string(type) + " after loading (expected Sampler)";
        return -1;
    }
    return index;
}

// The extension test ignores case, and a folder named like a preset is refused.
bool is_fst_preset(const std::string& path, std::string& error) {
    if (file_exists(path, false) && lower_extension(path) == ".fst") return true;
    error = "plugin preset not found (need an existing .fst): " + path;
    return false;
}

int create_channel_from_preset(const std::string& path, std::string& error) {
    if (!resolve_channel_routines(error) || !is_fst_preset(path, error)) return -1;
    // Takes the add routine into the callback and brings the new channel back out.
    struct Made {
        AddChannelFn add;
        void* channel;
    } made{reinterpret_cast<AddChannelFn>(channels_state().add_channel), nullptr};
    // Without captures the lambda converts to the plain function pointer that
    // with_fl_string_from_text expects.
    auto add_from = [](void* string, void* context) {
        auto* m = static_cast<Made*>(context);
        m->channel = m->add(-1, string, 1, 1);
    };
    if (!with_fl_string_from_text("channel from plugin preset", path, add_from, &made, error)) return -1;
    auto channel = reinterpret_cast<uintptr_t>(made.channel);
    // No type is demanded here, since it depends on the preset; only the bytes that hold the index
    // are probed.
    if (!channel || !is_readable_range(channel, CHANNEL_BYTES)) {
        error = "FL did not create a channel for " + path;
        return -1;
    }
    return channel_index(channel);
}

bool delete_channel(int index, std::string& error) {
    if (!resolve_channel_routines(error)) return false;
    const ChannelRoutines& r = channels_state();
    // The delete routine is looked up separately from the rest, so it can be absent even when
    // resolving succeeded.
    if (!r.channel_delete) {
        error = "FL's channel delete routine was not found (FL version changed?)";
        return false;
    }
    if (index < 0) {
        error = "no channel " + std::to_string(index);
        return false;
    }
    auto erase = reinterpret_cast<ChannelDeleteFn>(r.channel_delete);
    return fl_guarded("channel delete", [&] { erase(index, 0, 1); }, error);
}

// Both records go together, because a Sampler is created with addresses from each.
void forget_channel_lookups() {
    channels_state() = ChannelRoutines{};
    sampler_state() = SamplerRoutines{};
}
