// The CLAP 1.2.10 ABI as this plug-in and its development host use it.
// Declared here field for field, in the ABI's order; only what we use. Each
// callback carries the thread it is called on, as the ABI defines it; the
// layout checks at the end hold the structs to the ABI's x86-64 sizes and
// offsets, which are the same on Windows and Linux (fixed-width types and
// pointers only).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Puts the marked symbol in the DLL's export table, where a host can look it up by name.
#define CLAP_EXPORT __declspec(dllexport)
#else
// Keeps the marked symbol visible even when the library is built with hidden visibility as the
// default.
#define CLAP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Three 4-byte fields make 12 bytes. A struct that starts with a version and goes on with a
// pointer therefore has 4 bytes of padding, and the pointer sits at offset 16.
struct clap_version_t {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
};

// The version that goes into the records this code hands across the ABI, such as the benchmark's
// host record.
constexpr clap_version_t CLAP_VERSION_VALUE = {1, 2, 10};

// Versions 0.x predate CLAP 1.0 and are not compatible; every 1.x and later is.
constexpr bool clap_version_is_compatible(clap_version_t v) { return v.major >= 1; }

using clap_id = uint32_t;
// The all-ones value is kept out of use as a real id, so a field can say "none" with it.
constexpr clap_id CLAP_INVALID_ID = UINT32_MAX;
// The length is part of the layout: it sizes an array stored inside clap_audio_port_info_t, and
// the terminating zero has to fit in it.
constexpr uint32_t CLAP_NAME_SIZE = 256;

// Filled in by the host and passed to create_plugin. The plug-in calls back through it and passes
// the same pointer as the first argument, so the record has to outlive the plug-in instance.
struct clap_host_t {
    clap_version_t clap_version;
    // Belongs to the host, which finds its own object through it in the callbacks; the plug-in
    // leaves it alone.
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    // [thread-safe]
    const void* (*get_extension)(const clap_host_t* host, const char* extension_id);
    // [thread-safe]
    void (*request_restart)(const clap_host_t* host);
    // [thread-safe]
    void (*request_process)(const clap_host_t* host);
    // [thread-safe]
    void (*request_callback)(const clap_host_t* host);
};

// Static facts about one plug-in, which a host can read from the factory before it creates an
// instance.
struct clap_plugin_descriptor_t {
    clap_version_t clap_version;
    // The string a host passes to create_plugin to choose this plug-in, so it has to stay the same
    // between releases for saved projects to find it.
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    // An array of C strings that ends with a null pointer; there is no separate count.
    const char* const* features;
};

// Events: only the header and the transport record are read.
struct clap_event_header_t {
    // The size of the whole event with this header included, so a transport event has 104 here,
    // not 16.
    uint32_t size;
    // The sample offset within the current block at which the event takes effect.
    uint32_t time;
    // The type number has a meaning only within its space, so a reader checks space_id before it
    // looks at type.
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
};

using clap_beattime = int64_t;
using clap_sectime = int64_t;

// The HAS bits tell which groups of fields in clap_event_transport_t hold valid values; the rest
// describe what the transport is doing. They are separate bits and may be combined: playing with a
// valid tempo is 1 + 16 = 17.
enum : uint32_t {
    CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};

// A field group without its HAS bit must not be used, since its content is then unspecified. The
// header comes first, so a pointer to the header of such an event also points to the whole record.
struct clap_event_transport_t {
    clap_event_header_t header;
    uint32_t flags;
    // Fixed point with 2^31 units to a beat: beat 1.5 is 3,221,225,472. Integers keep long songs
    // free of rounding drift.
    clap_beattime song_pos_beats;
    // Also fixed point, with 2^31 units to a second.
    clap_sectime song_pos_seconds;
    // Beats per minute at the start of the block.
    double tempo;
    // The tempo change per sample, so a ramp can be followed inside a block; 0 means a steady
    // tempo.
    double tempo_inc;
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    // The position in beats of the start of the current bar, in the same fixed point as
    // song_pos_beats.
    clap_beattime bar_start;
    // Counts from 0, so the bar at the start of the song is 0 and not 1.
    int32_t bar_number;
    uint16_t tsig_num;
    uint16_t tsig_denom;
};

// A view of a list the host owns, read by asking for size and then calling get with indexes below
// it. Events come in order of their time.
struct clap_input_events_t {
    void* ctx;
    // [audio-thread]
    uint32_t (*size)(const clap_input_events_t* list);
    // [audio-thread]
    const clap_event_header_t* (*get)(const clap_input_events_t* list, uint32_t index);
};

// Accepts events one at a time; try_push returns false when it could not take one, so the result
// matters.
struct clap_output_events_t {
    void* ctx;
    // [audio-thread]
    bool (*try_push)(const clap_output_events_t* list, const clap_event_header_t* event);
};

// Describes one port, not one channel. The samples are not interleaved: data32[c][i] is frame i of
// channel c.
struct clap_audio_buffer_t {
    // One of the two pointer arrays carries the samples and the other may be null, so a reader
    // tests before using either.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit c says that channel c holds one value for the whole block. It is a hint: the buffer is
    // still filled, so ignoring the mask gives correct sound, but an output mask left set for
    // changing samples does not.
    uint64_t constant_mask;
};

// Everything for one block. The pointers belong to the caller and are good for the duration of the
// process call, so nothing in here may be kept for later.
struct clap_process_t {
    // A running sample count that does not jump with the song position; a negative value means the
    // host has none.
    int64_t steady_time;
    uint32_t frames_count;
    // Null when the host runs free without a transport, so it has to be tested before its flags
    // are read.
    const clap_event_transport_t* transport;
    // The const covers the buffer records and not the samples, as data32 still leads to writable
    // floats. Input and output may also share memory when ports are processed in place.
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    // Counts ports, while the channel count is in each port's record: one stereo port is 1 here
    // and 2 there.
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
};

using clap_process_status = int32_t;
// Zero is the error value, and all the others let processing continue or rest. The fixed
// underlying type matches clap_process_status.
enum : int32_t {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

// One plug-in instance as a table of functions. The thread notes imply the order: init, activate,
// start_processing, process, then stop_processing, deactivate and destroy. Moving processing calls
// to another thread or state breaks that contract.
struct clap_plugin_t {
    const clap_plugin_descriptor_t* desc;
    // Belongs to the plug-in, whose callbacks get just this record and reach their own object
    // through it.
    void* plugin_data;
    // [main-thread]
    bool (*init)(const clap_plugin_t* plugin);
    // [main-thread]
    void (*destroy)(const clap_plugin_t* plugin);
    // [main-thread & !active]
    bool (*activate)(const clap_plugin_t* plugin, double sample_rate, uint32_t min_frames_count,
                     uint32_t max_frames_count);
    // [main-thread & active]
    void (*deactivate)(const clap_plugin_t* plugin);
    // [audio-thread & active & !processing]
    bool (*start_processing)(const clap_plugin_t* plugin);
    // [audio-thread & active & processing]
    void (*stop_processing)(const clap_plugin_t* plugin);
    // [audio-thread & active]
    void (*reset)(const clap_plugin_t* plugin);
    // [audio-thread & active & processing]
    clap_process_status (*process)(const clap_plugin_t* plugin, const clap_process_t* process);
    // [thread-safe]
    const void* (*get_extension)(const clap_plugin_t* plugin, const char* id);
    // [main-thread]
    void (*on_main_thread)(const clap_plugin_t* plugin);
};

// The string to give to get_factory, whose untyped result is then cast to clap_plugin_factory_t.
#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

// Lists the available plug-ins by index below get_plugin_count and creates them by id. A created
// instance still needs init before other use, and is released through its own destroy.
struct clap_plugin_factory_t {
    // [thread-safe]
    uint32_t (*get_plugin_count)(const clap_plugin_factory_t* factory);
    // [thread-safe]
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const clap_plugin_factory_t* factory,
                                                             uint32_t index);
    // [thread-safe]
    const clap_plugin_t* (*create_plugin)(const clap_plugin_factory_t* factory,
                                          const clap_host_t* host, const char* plugin_id);
};

// The record a host looks up under the exported name clap_entry. It leads to the factory, the
// factory to plug-in instances, and those to their extensions.
struct clap_plugin_entry_t {
    clap_version_t clap_version;
    // [thread-safe]
    bool (*init)(const char* plugin_path);
    // [thread-safe]
    void (*deinit)(void);
    // [thread-safe]
    const void* (*get_factory)(const char* factory_id);
};

// "clap.audio-ports"
#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
// A port type is compared as text, not by pointer, because host and plug-in have their own copies
// of the literal.
#define CLAP_PORT_STEREO "stereo"

// Separate bits for clap_audio_port_info_t::flags. Support for 64-bit samples and preference for
// them are stated independently, so preferring them needs both bits.
enum : uint32_t {
    CLAP_AUDIO_PORT_IS_MAIN = 1u << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3,
};

// The host provides this record and the plug-in fills it in through
// clap_plugin_audio_ports_t::get. The name is stored inside it, while port_type is just a pointer.
struct clap_audio_port_info_t {
    // Identifies the port independently of its index, which may shift when the port list changes.
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    // The id of the port in the other direction that may share its buffer with this one, or
    // CLAP_INVALID_ID for none.
    clap_id in_place_pair;
};

// Inputs and outputs are numbered separately, so index 0 exists in both lists and is_input tells
// them apart.
struct clap_plugin_audio_ports_t {
    // [main-thread]
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    // [main-thread]
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                clap_audio_port_info_t* info);
};

// "clap.state"
#define CLAP_EXT_STATE "clap.state"

// read may return fewer bytes than asked for, so a reader loops until it has enough; 0 means the
// end and a negative value an error.
struct clap_istream_t {
    void* ctx;
    // [main-thread]
    int64_t (*read)(const clap_istream_t* stream, void* buffer, uint64_t size);
};

// write may also take just part of the data: if 4096 of 10000 bytes are accepted, the remaining
// 5904 need another call. A negative result is an error.
struct clap_ostream_t {
    void* ctx;
    // [main-thread]
    int64_t (*write)(const clap_ostream_t* stream, const void* buffer, uint64_t size);
};

// What save writes is what load later gets back, so the two must agree on the format, including
// data from older projects.
struct clap_plugin_state_t {
    // [main-thread]
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    // [main-thread]
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
};

// "clap.render"
#define CLAP_EXT_RENDER "clap.render"

using clap_plugin_render_mode = int32_t;
// The offline mode tells the plug-in that blocks are not tied to real time and may come faster or
// slower than they play.
enum : int32_t {
    CLAP_RENDER_REALTIME = 0,
    CLAP_RENDER_OFFLINE = 1,
};

// A plug-in that cannot work offline answers true to the first question; set switches between the
// two modes above.
struct clap_plugin_render_t {
    // [main-thread]
    bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    // [main-thread]
    bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
};

// "clap.gui"
#define CLAP_EXT_GUI "clap.gui"
// These names are matched by their text and decide which member of the union in clap_window_t is
// valid.
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

using clap_hwnd = void*;
using clap_nsview = void*;
using clap_xwnd = unsigned long;

// api has to be read first, as it says what kind of handle the union holds.
struct clap_window_t {
    const char* api;
    // unsigned long is 8 bytes on 64-bit Linux but 4 on Windows. The pointer members keep the
    // union at 8 bytes on both, so the struct stays at 16.
    union {
        clap_nsview cocoa;
        clap_xwnd x11;
        clap_hwnd win32;
        void* ptr;
    };
};

// The three bools are followed by one byte of padding, which puts the first ratio value at offset
// 4. The ratio matters when preserve_aspect_ratio is set.
struct clap_gui_resize_hints_t {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
};

// Window calls, with create before the size, parent and visibility calls, and destroy at the end.
// is_floating picks between a window of the plug-in's own and one embedded through set_parent;
// set_transient concerns the floating kind.
struct clap_plugin_gui_t {
    // [main-thread]
    bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    // [main-thread]
    bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
    // [main-thread]
    bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    // [main-thread]
    void (*destroy)(const clap_plugin_t* plugin);
    // [main-thread]
    bool (*set_scale)(const clap_plugin_t* plugin, double scale);
    // [main-thread]
    bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    // [main-thread]
    bool (*can_resize)(const clap_plugin_t* plugin);
    // [main-thread]
    bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    // [main-thread]
    bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    // [main-thread]
    bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    // [main-thread]
    bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
    // [main-thread]
    bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
    // [main-thread]
    void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
    // [main-thread]
    bool (*show)(const clap_plugin_t* plugin);
    // [main-thread]
    bool (*hide)(const clap_plugin_t* plugin);
};

// "clap.timer-support": periodic calls on the host's main thread (hosts without
// a native window loop, such as X11 ones, drive plug-in windows with it)
#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

// The plug-in's half: it receives the ticks of timers it registered through the host's half below.
struct clap_plugin_timer_support_t {
    // [main-thread]
    void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
};

// register_timer returns the id through its last argument. The plug-in keeps it to recognize its
// timer in on_timer and to unregister it later.
struct clap_host_timer_support_t {
    // [main-thread]
    bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    // [main-thread]
    bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
};

// "clap.posix-fd-support": the host watches a file descriptor for the plug-in
#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

using clap_posix_fd_flags_t = uint32_t;
// Separate bits, so read and error together are 1 | 4 = 5, both when registering and when on_fd
// reports.
constexpr clap_posix_fd_flags_t CLAP_POSIX_FD_READ = 1 << 0;
constexpr clap_posix_fd_flags_t CLAP_POSIX_FD_WRITE = 1 << 1;
constexpr clap_posix_fd_flags_t CLAP_POSIX_FD_ERROR = 1 << 2;

// The plug-in's half, called when a registered descriptor is ready; flags says for what.
struct clap_plugin_posix_fd_support_t {
    // [main-thread]
    void (*on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
};

// The host's half. A descriptor is its own key here, with no extra id, and should be unregistered
// before it is closed, since the system may reuse the number.
struct clap_host_posix_fd_support_t {
    // [main-thread]
    bool (*register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool (*modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool (*unregister_fd)(const clap_host_t* host, int fd);
};

}  // extern "C"

// The ABI's layout on x86-64: size, then every field's offset.
#define PLIVETFL_CLAP_SIZE(type, size) static_assert(sizeof(type) == (size), "CLAP ABI: size of " #type)
// A moved, missing or added field stops the build with the field's name in the message. A type
// changed to another of the same size and alignment still passes, so these checks do not cover
// signatures.
#define PLIVETFL_CLAP_AT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), "CLAP ABI: offset of " #type "." #field)

// The 4-byte alignment proved here is why the structs that embed a version need padding after it.
PLIVETFL_CLAP_SIZE(clap_version_t, 12);
PLIVETFL_CLAP_AT(clap_version_t, major, 0);
PLIVETFL_CLAP_AT(clap_version_t, minor, 4);
PLIVETFL_CLAP_AT(clap_version_t, revision, 8);

// 12 bytes of version, 4 of padding and nine 8-byte pointers make 88.
PLIVETFL_CLAP_SIZE(clap_host_t, 88);
PLIVETFL_CLAP_AT(clap_host_t, clap_version, 0);
PLIVETFL_CLAP_AT(clap_host_t, host_data, 16);
PLIVETFL_CLAP_AT(clap_host_t, name, 24);
PLIVETFL_CLAP_AT(clap_host_t, vendor, 32);
PLIVETFL_CLAP_AT(clap_host_t, url, 40);
PLIVETFL_CLAP_AT(clap_host_t, version, 48);
PLIVETFL_CLAP_AT(clap_host_t, get_extension, 56);
PLIVETFL_CLAP_AT(clap_host_t, request_restart, 64);
PLIVETFL_CLAP_AT(clap_host_t, request_process, 72);
PLIVETFL_CLAP_AT(clap_host_t, request_callback, 80);

// The same arithmetic as for the host: 16 + 9 * 8 = 88.
PLIVETFL_CLAP_SIZE(clap_plugin_descriptor_t, 88);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, clap_version, 0);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, id, 16);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, name, 24);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, vendor, 32);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, url, 40);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, manual_url, 48);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, support_url, 56);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, version, 64);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, description, 72);
PLIVETFL_CLAP_AT(clap_plugin_descriptor_t, features, 80);

// 4 + 4 + 2 + 2 + 4 = 16, with no padding, so whatever follows the header starts at 16.
PLIVETFL_CLAP_SIZE(clap_event_header_t, 16);
PLIVETFL_CLAP_AT(clap_event_header_t, size, 0);
PLIVETFL_CLAP_AT(clap_event_header_t, time, 4);
PLIVETFL_CLAP_AT(clap_event_header_t, space_id, 8);
PLIVETFL_CLAP_AT(clap_event_header_t, type, 10);
PLIVETFL_CLAP_AT(clap_event_header_t, flags, 12);

// flags ends at 20 and the next field is 8 bytes wide, so 4 bytes are skipped. At the end
// bar_number and the two 16-bit fields fill 96 to 104 exactly.
PLIVETFL_CLAP_SIZE(clap_event_transport_t, 104);
PLIVETFL_CLAP_AT(clap_event_transport_t, header, 0);
PLIVETFL_CLAP_AT(clap_event_transport_t, flags, 16);
PLIVETFL_CLAP_AT(clap_event_transport_t, song_pos_beats, 24);
PLIVETFL_CLAP_AT(clap_event_transport_t, song_pos_seconds, 32);
PLIVETFL_CLAP_AT(clap_event_transport_t, tempo, 40);
PLIVETFL_CLAP_AT(clap_event_transport_t, tempo_inc, 48);
PLIVETFL_CLAP_AT(clap_event_transport_t, loop_start_beats, 56);
PLIVETFL_CLAP_AT(clap_event_transport_t, loop_end_beats, 64);
PLIVETFL_CLAP_AT(clap_event_transport_t, loop_start_seconds, 72);
PLIVETFL_CLAP_AT(clap_event_transport_t, loop_end_seconds, 80);
PLIVETFL_CLAP_AT(clap_event_transport_t, bar_start, 88);
PLIVETFL_CLAP_AT(clap_event_transport_t, bar_number, 96);
PLIVETFL_CLAP_AT(clap_event_transport_t, tsig_num, 100);
PLIVETFL_CLAP_AT(clap_event_transport_t, tsig_denom, 102);

// One context pointer and two function pointers, 3 * 8 = 24.
PLIVETFL_CLAP_SIZE(clap_input_events_t, 24);
PLIVETFL_CLAP_AT(clap_input_events_t, ctx, 0);
PLIVETFL_CLAP_AT(clap_input_events_t, size, 8);
PLIVETFL_CLAP_AT(clap_input_events_t, get, 16);

PLIVETFL_CLAP_SIZE(clap_output_events_t, 16);
PLIVETFL_CLAP_AT(clap_output_events_t, ctx, 0);
PLIVETFL_CLAP_AT(clap_output_events_t, try_push, 8);

// The two 32-bit fields share the 8 bytes from 16 to 24, which leaves the 64-bit mask aligned
// without padding.
PLIVETFL_CLAP_SIZE(clap_audio_buffer_t, 32);
PLIVETFL_CLAP_AT(clap_audio_buffer_t, data32, 0);
PLIVETFL_CLAP_AT(clap_audio_buffer_t, data64, 8);
PLIVETFL_CLAP_AT(clap_audio_buffer_t, channel_count, 16);
PLIVETFL_CLAP_AT(clap_audio_buffer_t, latency, 20);
PLIVETFL_CLAP_AT(clap_audio_buffer_t, constant_mask, 24);

// frames_count leaves a gap from 12 to 16 before the transport pointer, while the two port counts
// fill 40 to 48 together.
PLIVETFL_CLAP_SIZE(clap_process_t, 64);
PLIVETFL_CLAP_AT(clap_process_t, steady_time, 0);
PLIVETFL_CLAP_AT(clap_process_t, frames_count, 8);
PLIVETFL_CLAP_AT(clap_process_t, transport, 16);
PLIVETFL_CLAP_AT(clap_process_t, audio_inputs, 24);
PLIVETFL_CLAP_AT(clap_process_t, audio_outputs, 32);
PLIVETFL_CLAP_AT(clap_process_t, audio_inputs_count, 40);
PLIVETFL_CLAP_AT(clap_process_t, audio_outputs_count, 44);
PLIVETFL_CLAP_AT(clap_process_t, in_events, 48);
PLIVETFL_CLAP_AT(clap_process_t, out_events, 56);

// Two data pointers and ten callbacks, 12 * 8 = 96. A callback inserted in the middle would make a
// host call the wrong function.
PLIVETFL_CLAP_SIZE(clap_plugin_t, 96);
PLIVETFL_CLAP_AT(clap_plugin_t, desc, 0);
PLIVETFL_CLAP_AT(clap_plugin_t, plugin_data, 8);
PLIVETFL_CLAP_AT(clap_plugin_t, init, 16);
PLIVETFL_CLAP_AT(clap_plugin_t, destroy, 24);
PLIVETFL_CLAP_AT(clap_plugin_t, activate, 32);
PLIVETFL_CLAP_AT(clap_plugin_t, deactivate, 40);
PLIVETFL_CLAP_AT(clap_plugin_t, start_processing, 48);
PLIVETFL_CLAP_AT(clap_plugin_t, stop_processing, 56);
PLIVETFL_CLAP_AT(clap_plugin_t, reset, 64);
PLIVETFL_CLAP_AT(clap_plugin_t, process, 72);
PLIVETFL_CLAP_AT(clap_plugin_t, get_extension, 80);
PLIVETFL_CLAP_AT(clap_plugin_t, on_main_thread, 88);

PLIVETFL_CLAP_SIZE(clap_plugin_factory_t, 24);
PLIVETFL_CLAP_AT(clap_plugin_factory_t, get_plugin_count, 0);
PLIVETFL_CLAP_AT(clap_plugin_factory_t, get_plugin_descriptor, 8);
PLIVETFL_CLAP_AT(clap_plugin_factory_t, create_plugin, 16);

// The version's padding puts init at 16, and three function pointers end at 40.
PLIVETFL_CLAP_SIZE(clap_plugin_entry_t, 40);
PLIVETFL_CLAP_AT(clap_plugin_entry_t, clap_version, 0);
PLIVETFL_CLAP_AT(clap_plugin_entry_t, init, 16);
PLIVETFL_CLAP_AT(clap_plugin_entry_t, deinit, 24);
PLIVETFL_CLAP_AT(clap_plugin_entry_t, get_factory, 32);

// The name runs from 4 to 260. channel_count ends at 268, so port_type moves up to 272; the last
// id ends at 284 and the struct is rounded up to 288.
PLIVETFL_CLAP_SIZE(clap_audio_port_info_t, 288);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, id, 0);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, name, 4);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, flags, 260);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, channel_count, 264);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, port_type, 272);
PLIVETFL_CLAP_AT(clap_audio_port_info_t, in_place_pair, 280);

PLIVETFL_CLAP_SIZE(clap_plugin_audio_ports_t, 16);
PLIVETFL_CLAP_AT(clap_plugin_audio_ports_t, count, 0);
PLIVETFL_CLAP_AT(clap_plugin_audio_ports_t, get, 8);

PLIVETFL_CLAP_SIZE(clap_istream_t, 16);
PLIVETFL_CLAP_AT(clap_istream_t, ctx, 0);
PLIVETFL_CLAP_AT(clap_istream_t, read, 8);

PLIVETFL_CLAP_SIZE(clap_ostream_t, 16);
PLIVETFL_CLAP_AT(clap_ostream_t, ctx, 0);
PLIVETFL_CLAP_AT(clap_ostream_t, write, 8);

PLIVETFL_CLAP_SIZE(clap_plugin_state_t, 16);
PLIVETFL_CLAP_AT(clap_plugin_state_t, save, 0);
PLIVETFL_CLAP_AT(clap_plugin_state_t, load, 8);

PLIVETFL_CLAP_SIZE(clap_plugin_render_t, 16);
PLIVETFL_CLAP_AT(clap_plugin_render_t, has_hard_realtime_requirement, 0);
PLIVETFL_CLAP_AT(clap_plugin_render_t, set, 8);

// The union's members share offset 8, so checking ptr covers the platform handles as well.
PLIVETFL_CLAP_SIZE(clap_window_t, 16);
PLIVETFL_CLAP_AT(clap_window_t, api, 0);
PLIVETFL_CLAP_AT(clap_window_t, ptr, 8);

// The bools take one byte each at 0, 1 and 2; byte 3 is padding.
PLIVETFL_CLAP_SIZE(clap_gui_resize_hints_t, 12);
PLIVETFL_CLAP_AT(clap_gui_resize_hints_t, can_resize_horizontally, 0);
PLIVETFL_CLAP_AT(clap_gui_resize_hints_t, can_resize_vertically, 1);
PLIVETFL_CLAP_AT(clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
PLIVETFL_CLAP_AT(clap_gui_resize_hints_t, aspect_ratio_width, 4);
PLIVETFL_CLAP_AT(clap_gui_resize_hints_t, aspect_ratio_height, 8);

// Fifteen function pointers, 15 * 8 = 120. Their order is the contract, as they are called by
// position and not by name.
PLIVETFL_CLAP_SIZE(clap_plugin_gui_t, 120);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, is_api_supported, 0);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, get_preferred_api, 8);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, create, 16);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, destroy, 24);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, set_scale, 32);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, get_size, 40);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, can_resize, 48);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, get_resize_hints, 56);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, adjust_size, 64);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, set_size, 72);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, set_parent, 80);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, set_transient, 88);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, suggest_title, 96);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, show, 104);
PLIVETFL_CLAP_AT(clap_plugin_gui_t, hide, 112);

// A table with a single callback is one pointer, 8 bytes.
PLIVETFL_CLAP_SIZE(clap_plugin_timer_support_t, 8);
PLIVETFL_CLAP_AT(clap_plugin_timer_support_t, on_timer, 0);

PLIVETFL_CLAP_SIZE(clap_host_timer_support_t, 16);
PLIVETFL_CLAP_AT(clap_host_timer_support_t, register_timer, 0);
PLIVETFL_CLAP_AT(clap_host_timer_support_t, unregister_timer, 8);

PLIVETFL_CLAP_SIZE(clap_plugin_posix_fd_support_t, 8);
PLIVETFL_CLAP_AT(clap_plugin_posix_fd_support_t, on_fd, 0);

// Three function pointers, 3 * 8 = 24, against the single one on the plug-in's side.
PLIVETFL_CLAP_SIZE(clap_host_posix_fd_support_t, 24);
PLIVETFL_CLAP_AT(clap_host_posix_fd_support_t, register_fd, 0);
PLIVETFL_CLAP_AT(clap_host_posix_fd_support_t, modify_fd, 8);
PLIVETFL_CLAP_AT(clap_host_posix_fd_support_t, unregister_fd, 16);

#undef PLIVETFL_CLAP_SIZE
#undef PLIVETFL_CLAP_AT
