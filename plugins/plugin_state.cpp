/*
 * Moves plugin state between a byte string and a routine found in the wrapper's own method table.
 * Save and load both begin with find_wrapped_plugin and use a COM stream that lives for one call.
 * A save runs the routine and then reads the stream; a load fills the stream, locks the holder,
 * runs the routine and unlocks. The routine and the lock are called through fl_guarded, so a
 * failure there comes back as false with an error text.
 */
#include "plugins/plugin_state.h"

#include "core/log.h"
#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "platform/memory_stream.h"
#include "plugins/plugin_lookup.h"

namespace {

using HolderLockFn = void(FL_CALL*)(void* holder, int32_t lock);

// Byte offsets into three different objects: 24 is in the wrapper's method table (its fourth
// 8-byte entry), 48 in the holder, 20560 in the plugin object the holder points to.
constexpr size_t SAVE_RESTORE_AT = 24, HOLDER_PLUGIN_AT = 48, INNER_OBJECT_AT = 20560;
constexpr int32_t MODE_SAVE = 1;
// 1 GiB, inclusive. Sizes up to this fit in 32 bits, so the casts to uint32_t for Read and Write
// lose nothing.
constexpr uint32_t MAX_CHUNK = 1u << 30;

// The stream for one call, released when the call is over.
struct StreamHandle {
    ComStream* stream = nullptr;
    ~StreamHandle() {
        if (stream) stream->table->Release(stream);
    }
};

bool make_stream(StreamHandle& h, std::string& error) {
    if (create_memory_stream(h.stream) && h.stream) return true;
    // Cleared so that the destructor does not release whatever a failed creation left here.
    h.stream = nullptr;
    error = "CreateStreamOnHGlobal failed";
    return false;
}

SaveRestoreFn save_restore_of(uintptr_t wrapper) {
    // Two reads: the wrapper's first 8 bytes give its method table, and the entry at 24 gives the
    // routine. The wrapper must come from a successful find_wrapped_plugin.
    return reinterpret_cast<SaveRestoreFn>(read_u64(read_u64(wrapper) + SAVE_RESTORE_AT));
}

bool read_all(ComStream* s, std::string& bytes) {
    ComStreamStat st{};
    if (s->table->Stat(s, &st, COM_STATFLAG_NONAME) != COM_S_OK || st.size > MAX_CHUNK) return false;
    bytes.assign(st.size, '\0');
    // The routine's writes leave the position at their end; without this seek the Read would start
    // there and miss the state.
    if (s->table->Seek(s, 0, COM_SEEK_SET, nullptr) != COM_S_OK) return false;
    uint32_t read = 0;
    // An empty stream skips the Read: the count stays 0 and the result is empty bytes with
    // success.
    if (!bytes.empty() && s->table->Read(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &read) != COM_S_OK)
        return false;
    bytes.resize(read);
    return true;
}

// All of the bytes in the stream and the position back at its start.
bool fill_stream(ComStream* s, const std::string& bytes) {
    if (bytes.size() > MAX_CHUNK) return false;
    uint32_t written = 0;
    auto n = static_cast<uint32_t>(bytes.size());
    return s->table->Write(s, bytes.data(), n, &written) == COM_S_OK && written == n &&
           s->table->Seek(s, 0, COM_SEEK_SET, nullptr) == COM_S_OK;
}

std::string class_at(uintptr_t pointer_at) {
    return is_readable_range(pointer_at, 8) ? fl_object_class_name(read_u64(pointer_at)) : "";
}

}  // namespace

bool save_state_through(SaveRestoreFn call, uintptr_t object, const StateCallLabels& labels, std::string& bytes,
                        std::string& error) {
    StreamHandle h;
    if (!make_stream(h, error)) return false;
    log_fl_internal(labels.log);
    ComStream* stream = h.stream;
    if (!fl_guarded(labels.save, [&] { call(reinterpret_cast<void*>(object), stream, MODE_SAVE); }, error))
        return false;
    if (!read_all(stream, bytes)) {
        error = "cannot read the plugin state stream";
        return false;
    }
    return true;
}

bool load_state_through(SaveRestoreFn call, uintptr_t object, uintptr_t holder, int mode, const std::string& bytes,
                        const StateCallLabels& labels, std::string& error) {
    StreamHandle h;
    if (!make_stream(h, error)) return false;
    // FL would read a cut-off state: nothing reaches it unless the whole state is in the stream.
    if (!fill_stream(h.stream, bytes)) {
        error = "cannot prepare the plugin state stream";
        return false;
    }
    log_fl_internal(labels.log);
    // The first entry of the holder's method table both locks (1) and unlocks (0).
    auto lock = reinterpret_cast<HolderLockFn>(read_u64(read_u64(holder)));
    void* holder_object = reinterpret_cast<void*>(holder);
    if (!fl_guarded(labels.lock, [&] { lock(holder_object, 1); }, error)) return false;
    ComStream* stream = h.stream;
    bool loaded = fl_guarded(labels.load, [&] { call(reinterpret_cast<void*>(object), stream, mode); }, error);
    // A text of its own, so a failed unlock cannot overwrite the reason a load failed; it reaches
    // the caller only when the load itself succeeded.
    std::string unlock_error;
    // Runs after a failed load as well, otherwise the holder would stay locked.
    bool unlocked = fl_guarded(labels.unlock, [&] { lock(holder_object, 0); }, unlock_error);
    if (loaded && !unlocked) {
        error = unlock_error;
        return false;
    }
    return loaded;
}

bool save_plugin_state(int index, int slot, std::string& bytes, std::string& error) {
    uintptr_t holder = 0, wrapper = 0;
    if (!find_wrapped_plugin(index, slot, holder, wrapper, error)) return false;
    StateCallLabels labels;
    labels.log = "SaveRestoreState(save) on " + describe_plugin_target(index, slot);
    labels.save = "plugin state save";
    return save_state_through(save_restore_of(wrapper), wrapper, labels, bytes, error);
}

bool load_plugin_state(int index, int slot, const std::string& bytes, int mode, std::string& error) {
    // Mode 1 in particular must not pass: the routine would take it as a save.
    if (mode != PLUGIN_STATE_FULL && mode != PLUGIN_STATE_PLUGIN_ONLY) {
        error = "mode must be 0 (full blob) or 2 (plugin state only)";
        return false;
    }
    uintptr_t holder = 0, wrapper = 0;
    if (!find_wrapped_plugin(index, slot, holder, wrapper, error)) return false;
    StateCallLabels labels;
    labels.log = "SaveRestoreState(load, mode " + std::to_string(mode) + ") on " + describe_plugin_target(index, slot);
    labels.lock = "channel lock";
    labels.load = "plugin state load";
    labels.unlock = "channel unlock";
    return load_state_through(save_restore_of(wrapper), wrapper, holder, mode, bytes, labels, error);
}

std::string describe_plugin_objects(int channel) {
    std::string error;
    if (!resolve_channel_plugin_lookup(error)) return error;
    uintptr_t holder = 0, wrapper = 0;
    find_plugin_holder(channel, -1, holder, wrapper, error);
    // The lookup's return value is not used; the holder it left decides. The 64 readable bytes
    // cover the pointer at 48 to 55 that is read below.
    if (!holder || !is_readable_range(holder, 64)) return "no holder";
    std::string text = "holder " + fl_object_class_name(holder) + ", plugin " + class_at(holder + HOLDER_PLUGIN_AT);
    uintptr_t plugin = read_u64(holder + HOLDER_PLUGIN_AT);
    if (plugin && is_readable_range(plugin + INNER_OBJECT_AT, 8)) text += ", inner " + class_at(plugin + INNER_OBJECT_AT);
    return text;
}
