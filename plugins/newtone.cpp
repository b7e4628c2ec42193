/*
 * Finds Newtone in a mixer slot and drives it through raw calls into its plugin object and its
 * engine. The commands look the objects up anew, and names, readable memory and code locations are
 * checked before a pointer is called. State goes through the plugin's save and restore method, a
 * file load through its dispatcher, and XML commands through the engine's VST 2 dispatcher. The
 * file and engine calls run inside fl_guarded, which turns a failed call into an error text.
 */
#include "plugins/newtone.h"

#include <cstring>

#include "core/log.h"
#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "engine/fl_string.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "plugins/plugin_lookup.h"
#include "plugins/plugin_state.h"

namespace {

// The plugin dispatcher of FL's own plugins and the VST 2 effect dispatcher.
using PluginDispatcherFn = intptr_t(FL_CALL*)(void* plugin, intptr_t id, intptr_t index, intptr_t value);
using EffectDispatcherFn = intptr_t(FL_CALL*)(void* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                              float opt);

constexpr size_t HOLDER_PLUGIN_AT = 48, ENGINE_AT = 468, EFFECT_AT = 2484, READY_AT = 2520;
// Offsets 8 and 24 are the second and fourth 8-byte entries of the plugin's method table. The
// effect's dispatcher pointer also sits at 8, behind the 4-byte magic and its padding.
constexpr size_t DISPATCHER_ENTRY = 8, SAVE_RESTORE_ENTRY = 24, EFFECT_DISPATCHER_AT = 8;
constexpr uint32_t VST_MAGIC = 0x56737450;  // "VstP"
constexpr intptr_t FPD_LOAD_FILE = 18;
constexpr int32_t EFF_GET_CHUNK = 23, EFF_SET_CHUNK = 24;
constexpr int MAX_SLOT = 9;
constexpr size_t MAX_PATH_BYTES = 32000, CHUNK_HEADER = 8, MODULE_NAME_MAX = 519;
constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

const char* const LAYOUT = "unexpected Newtone object layout";

// The arguments are copies, so they can be lowered in place. Only ASCII letters are folded.
bool same_name(std::string a, std::string b) {
    for (std::string* s : {&a, &b})
        for (char& c : *s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return a == b;
}

// Whether the module holding `address` has the file name `expected`.
bool in_module(uintptr_t address, const char* expected) {
    ModuleInfo m;
    if (!module_at_address(address, m)) return false;
    // The short module name stands in when no path is known. Both kinds of slash end the folder
    // part below.
    std::string path = m.path.empty() ? m.name : m.path;
    if (path.size() > MODULE_NAME_MAX) return false;
    size_t cut = path.find_last_of("\\/");
    return same_name(cut == std::string::npos ? path : path.substr(cut + 1), expected);
}

// Both tests are needed: data inside the right module is not callable, and code in another module
// is not the expected method.
bool code_in(uintptr_t address, const char* module) { return is_executable_address(address) && in_module(address, module); }

std::string target_of(int track, int slot) { return describe_plugin_target(track, slot); }

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For
        // E2 82 AC the length is 3, the lead leaves 2, and the two following bytes extend it to
        // 0x82 and then 0x20AC.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // A longer form than needed is refused: C0 AF decodes to 0x2F, which is below 0x80.
        // Surrogates and values past 0x10FFFF have no valid UTF-8 form either.
        bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

StateCallLabels newtone_labels(const std::string& log) {
    StateCallLabels labels;
    labels.log = log;
    labels.save = "newtone state save";
    labels.lock = "newtone lock";
    labels.load = "newtone state load";
    labels.unlock = "newtone unlock";
    return labels;
}

// The first 8 bytes of the object point to its method table. find_newtone must have succeeded
// first, as nothing is checked here.
SaveRestoreFn save_restore_of(uintptr_t plugin) {
    return reinterpret_cast<SaveRestoreFn>(read_u64(read_u64(plugin) + SAVE_RESTORE_ENTRY));
}

// The engine's chunk: "VC2!", u32 XML length, the XML and one NUL.
std::string vc2_chunk(const std::string& xml) {
    std::string chunk = "VC2!";
    // The stated length leaves out the closing NUL: "<a/>" gives a length of 4 in a chunk of 13
    // bytes.
    auto n = static_cast<uint32_t>(xml.size());
    chunk.append(reinterpret_cast<const char*>(&n), 4);
    chunk += xml;
    chunk.push_back('\0');
    return chunk;
}

bool read_reply(intptr_t size, uintptr_t data, std::string& reply, std::string& error) {
    // Nine bytes are the 8-byte header and at least one more. The range is checked before the
    // first byte is read.
    if (size < 9 || static_cast<uint64_t>(size) > NEWTONE_STATE_MAX || !data ||
        !is_readable_range(data, static_cast<size_t>(size))) {
        error = "the engine returned no chunk";
        return false;
    }
    const auto* bytes = reinterpret_cast<const char*>(data);
    uint32_t stated = 0;
    std::memcpy(&stated, bytes + 4, 4);
    // The size is at least 9 here, so the subtraction cannot wrap. A 20-byte chunk may state at
    // most 12.
    if (std::memcmp(bytes, "VC2!", 4) != 0 || stated > static_cast<uint64_t>(size) - CHUNK_HEADER) {
        error = "unexpected engine chunk (not JUCE VC2! XML)";
        return false;
    }
    // The text is copied out of the engine's buffer, and NULs counted in its length are trimmed
    // afterwards.
    reply.assign(bytes + CHUNK_HEADER, stated);
    while (!reply.empty() && reply.back() == '\0') reply.pop_back();
    return true;
}

}  // namespace

// Channels are refused, since a negative slot would make the shared lookup search them. On failure
// the outputs may already hold addresses, so only a true result makes them usable.
bool find_newtone(int track, int slot, uintptr_t& holder, uintptr_t& plugin, std::string& error) {
    holder = plugin = 0;
    if (track < 0 || slot < 0 || slot > MAX_SLOT) {
        error = "Newtone is a mixer effect: give a mixer track and slot 0..9";
        return false;
    }
    uintptr_t wrapper = 0;
    if (!find_plugin_holder(track, slot, holder, wrapper, error)) return false;
    plugin = wrapper;
    std::string name = fl_object_class_name(plugin);
    uintptr_t table = read_u64(plugin);
    // The class name alone is not enough: the method table itself must lie inside Newtone's
    // module.
    if (name != "TTestPlug" || !in_module(table, NEWTONE_MODULE_NAME)) {
        error = target_of(track, slot) + " does not hold Newtone (" + (name.empty() ? "no plugin" : name) + ")";
        return false;
    }
    uintptr_t holder_table = read_u64(holder);
    // The order matters, as each test permits the next read. The 32 bytes cover the last entry
    // used, which starts at 24.
    bool layout = is_readable_range(table, 32) && code_in(read_u64(table + DISPATCHER_ENTRY), NEWTONE_MODULE_NAME) &&
                  code_in(read_u64(table + SAVE_RESTORE_ENTRY), NEWTONE_MODULE_NAME) &&
                  is_readable_range(holder_table, 8) && is_executable_address(read_u64(holder_table));
    if (!layout) {
        error = LAYOUT;
        return false;
    }
    return true;
}

// Expects a plugin that find_newtone accepted. It follows the plugin to its engine and the engine
// to its effect, checking each object before reading the next pointer from it.
bool find_newtone_engine(uintptr_t plugin, uintptr_t& effect, uintptr_t& dispatcher, std::string& error) {
    effect = dispatcher = 0;
    if (!is_readable_range(plugin + ENGINE_AT, 8)) {
        error = LAYOUT;
        return false;
    }
    uintptr_t engine = read_u64(plugin + ENGINE_AT);
    if (!engine) {
        error = "Newtone's engine is not loaded";
        return false;
    }
    // An unreadable engine gets an empty name, which fails the comparison below before its method
    // table is read.
    std::string name = is_readable_range(engine, 8) ? fl_object_class_name(engine) : "";
    bool known = name == "TNewtoneVSTPlugin" && in_module(read_u64(engine), NEWTONE_MODULE_NAME) &&
                 is_readable_range(engine + EFFECT_AT, 8) && is_readable_range(engine + READY_AT, 1);
    if (!known) {
        error = "unexpected Newtone engine object (" + (name.empty() ? std::string("unreadable") : name) + ")";
        return false;
    }
    if (*reinterpret_cast<const uint8_t*>(engine + READY_AT) == 0) {
        error = "Newtone's engine is not ready";
        return false;
    }
    effect = read_u64(engine + EFFECT_AT);
    uint32_t magic = 0;
    // Sixteen bytes cover both the magic at 0 and the dispatcher pointer at 8. The magic stays 0
    // when the effect cannot be read.
    if (effect && is_readable_range(effect, 16)) std::memcpy(&magic, reinterpret_cast<const void*>(effect), 4);
    if (!effect || magic != VST_MAGIC) {
        effect = 0;
        error = "Newtone engine AEffect not found";
        return false;
    }
    dispatcher = read_u64(effect + EFFECT_DISPATCHER_AT);
    if (!code_in(dispatcher, NEWTONE_ENGINE_MODULE_NAME)) {
        error = "unexpected Newtone engine dispatcher";
        return false;
    }
    return true;
}

// Only the framing is checked, not the tags or contents. A bare version of 4 bytes passes, and one
// section with 5 bytes of data makes a blob of 4 + 12 + 5 = 21.
bool check_newtone_state(const std::string& bytes, std::string& error) {
    uint32_t version = 1;
    if (bytes.size() >= 4) std::memcpy(&version, bytes.data(), 4);
    if (bytes.size() < 4 || bytes.size() > NEWTONE_STATE_MAX || version != 0) {
        error = "not a Newtone state (u32 version 0 + sections expected)";
        return false;
    }
    // Each round starts at a section header: a 4-byte tag and an 8-byte length. The loop ends well
    // only when the last section stops exactly at the end.
    for (size_t at = 4; at < bytes.size();) {
        if (bytes.size() - at < 12) {
            error = "Newtone state: truncated section header";
            return false;
        }
        uint64_t length = 0;
        std::memcpy(&length, bytes.data() + at + 4, 8);
        // Compared with what remains, so a length near 2^64 cannot wrap the sum.
        if (length > bytes.size() - at - 12) {
            error = "Newtone state: section overruns the blob";
            return false;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return true;
}

bool save_newtone_state(int track, int slot, std::string& bytes, std::string& error) {
    uintptr_t holder = 0, plugin = 0;
    if (!find_newtone(track, slot, holder, plugin, error)) return false;
    StateCallLabels labels = newtone_labels("Newtone SaveRestoreState(save) on " + target_of(track, slot));
    return save_state_through(save_restore_of(plugin), plugin, labels, bytes, error);
}

bool load_newtone_state(int track, int slot, const std::string& bytes, std::string& error) {
    // The framing is checked before the lookup, so a malformed blob never reaches the plugin.
    if (!check_newtone_state(bytes, error)) return false;
    uintptr_t holder = 0, plugin = 0;
    if (!find_newtone(track, slot, holder, plugin, error)) return false;
    StateCallLabels labels = newtone_labels("Newtone SaveRestoreState(load) on " + target_of(track, slot));
    return load_state_through(save_restore_of(plugin), plugin, holder, 0, bytes, labels, error);
}

bool load_newtone_file(int track, int slot, const std::string& path, int64_t& result, std::string& error) {
    if (path.empty() || path.size() > MAX_PATH_BYTES) {
        error = "path is empty or too long";
        return false;
    }
    // The path is converted to UTF-16 further down, so malformed bytes are refused while the
    // caller can still be told why.
    if (!valid_utf8(path)) {
        error = "path is not valid UTF-8";
        return false;
    }
    if (path_kind(path) != PATH_FILE) {
        error = "no such file: " + path;
        return false;
    }
    uintptr_t holder = 0, plugin = 0;
    if (!find_newtone(track, slot, holder, plugin, error)) return false;
    // This string must outlive the guarded call, because the dispatcher gets a bare pointer into
    // it.
    std::u16string wide = utf8_to_utf16(path);  // c_str() ends it with a NUL
    auto dispatch = reinterpret_cast<PluginDispatcherFn>(read_u64(read_u64(plugin) + DISPATCHER_ENTRY));
    log_fl_internal("Newtone FPD_LoadFile on " + target_of(track, slot));
    intptr_t answer = 0;
    void* object = reinterpret_cast<void*>(plugin);
    auto pointer = reinterpret_cast<intptr_t>(wide.c_str());
    if (!fl_guarded("newtone load file", [&] { answer = dispatch(object, FPD_LOAD_FILE, 0, pointer); }, error))
        return false;
    // This is Newtone's own answer, passed on uninterpreted. Returning true says only that the
    // call came back.
    result = answer;
    return true;
}

bool newtone_engine_command(int track, int slot, const std::string& xml, std::string& reply, std::string& error) {
    // The chunk ends with a NUL, so one inside the text could cut the command short.
    if (xml.size() > NEWTONE_STATE_MAX || xml.find('\0') != std::string::npos) {
        error = "command too long or contains NUL";
        return false;
    }
    uintptr_t holder = 0, plugin = 0, effect = 0, dispatcher = 0;
    if (!find_newtone(track, slot, holder, plugin, error) || !find_newtone_engine(plugin, effect, dispatcher, error))
        return false;
    auto dispatch = reinterpret_cast<EffectDispatcherFn>(dispatcher);
    void* effect_object = reinterpret_cast<void*>(effect);
    const std::string target = target_of(track, slot);
    if (!xml.empty()) {
        // A command without an XML declaration gets one in front, so "<a/>" and a full document
        // are both accepted.
        std::string chunk = vc2_chunk(xml.rfind("<?xml", 0) == 0 ? xml : XML_DECLARATION + xml);
        auto size = static_cast<intptr_t>(chunk.size());
        log_fl_internal("Newtone engine effSetChunk on " + target);
        if (!fl_guarded("newtone engine setChunk",
                        [&] { dispatch(effect_object, EFF_SET_CHUNK, 0, size, chunk.data(), 0.0f); }, error))
            return false;
    }
    // The engine stores the address of its chunk here and returns the size. This call follows the
    // set call, so the reply shows the document after the command.
    void* data = nullptr;
    intptr_t size = 0;
    log_fl_internal("Newtone engine effGetChunk on " + target);
    if (!fl_guarded("newtone engine getChunk",
                    [&] { size = dispatch(effect_object, EFF_GET_CHUNK, 0, 0, &data, 0.0f); }, error))
        return false;
    return read_reply(size, reinterpret_cast<uintptr_t>(data), reply, error);
}
