// FL's MCP session when FL has one, else a script session the plug-in makes
// through FL's own constructor and keeps for the life of the process.
#include "engine/fl_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine_scan.h"
#include "engine/engine_scan_walk.h"
#include "engine/fault_guard.h"
#include "engine/fl_call.h"
#include "engine/fl_session_state.h"
#include "platform/environment.h"

namespace {

using McpSessionGetterFn = void*(FL_CALL*)();
using ScriptSessionCtorFn = void*(FL_CALL*)(void* class_reference, uint8_t one);

constexpr const char* ENGINE_NOT_FOUND = "FLEngine_x64.dll not found in this process";
constexpr const char* NO_MCP_THREAD_STATE = "FL's MCP session has no Python thread state";
constexpr size_t SESSION_VARIABLE_BUFFER = 32;

// A lazy singleton getter: if its variable is empty it calls a constructor
// with the class reference and 1, stores and returns the object.
const int16_t MCP_GETTER_PATTERN[] = {
    0x48, 0x83, 0xEC, 0x28, 0x48, 0x83, 0x3D, -1,   -1,   -1,   -1,   0x00, 0x75, -1,   0x48, 0x8B,
    0x0D, -1,   -1,   -1,   -1,   0xB2, 0x01, 0xE8, -1,   -1,   -1,   -1,   0x48, 0x89, 0x05, -1,
    -1,   -1,   -1,   0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x83, 0xC4, 0x28, 0xC3};
// Index of the E8 byte in the pattern above; both must change together.
constexpr size_t MCP_GETTER_CTOR_CALL = 23;
constexpr size_t MCP_CTOR_TEXT_SPAN = 512;

// The pattern can fit more than one lazy getter, so the text decides: the getter wanted is the one
// whose constructor starts at most 511 bytes before the instruction that takes the address of
// "MCPTools.pyc". Gives 0 when the text or such a getter is not found.
uintptr_t search_mcp_session_getter() {
    uintptr_t text_ref = scan_wide_ref(u"MCPTools.pyc");
    if (!text_ref) return 0;
    uintptr_t found = 0;
    for_each_engine_match(MCP_GETTER_PATTERN, sizeof MCP_GETTER_PATTERN / sizeof MCP_GETTER_PATTERN[0],
                          [&](uintptr_t q) {
                              uintptr_t ctor = call_target(q + MCP_GETTER_CTOR_CALL);
                              // The order is tested first, because the unsigned difference would
                              // wrap for a constructor that lies after the text reference.
                              if (ctor <= text_ref && text_ref - ctor < MCP_CTOR_TEXT_SPAN) found = q;
                              // Returning false ends the walk at the first getter that fits.
                              return found == 0;
                          });
    return found;
}

// Reads without a probe, so the caller must know that n bytes at p are readable.
bool bytes_at(uintptr_t p, const uint8_t* bytes, size_t n) {
    return std::memcmp(reinterpret_cast<const void*>(p), bytes, n) == 0;
}

uint8_t byte_at(uintptr_t p) { return *reinterpret_cast<const uint8_t*>(p); }

// Instructions `op` disp32 (7 bytes, rip-relative) whose target is `target`
// and whose following bytes pass `shape` (probed over `span` bytes first).
std::vector<uintptr_t> sites_referring(const std::vector<UsableRegion>& regions, const uint8_t op[3],
                                       uintptr_t target, size_t span, bool (*shape)(uintptr_t)) {
    std::vector<uintptr_t> sites;
    for (const UsableRegion& r : regions) {
        // Two sites are enough to show that the match is ambiguous, as the callers accept exactly
        // one. The bound keeps all seven bytes of the instruction inside the region.
        for (uintptr_t p = r.start; p + 7 <= r.end && sites.size() < 2; ++p) {
            if (!bytes_at(p, op, 3) || rip_target(p + 3, p + 7) != target) continue;
            if (is_readable_range(p, span) && shape(p)) sites.push_back(p);
        }
    }
    return sites;
}

// lea rcx, [module def]; call; mov rsi, rax; mov rcx, rbx; mov rdx, [class variable]; call
constexpr size_t MODULE_SITE_SPAN = 26;
// Offsets from s: lea 0 to 6, call 7 to 11, the fixed bytes 12 to 20, the class variable's disp32
// 21 to 24, and the next call's E8 at 25, hence the span of 26.
bool module_site_shape(uintptr_t s) {
    static const uint8_t MIDDLE[] = {0x48, 0x89, 0xC6, 0x48, 0x89, 0xD9, 0x48, 0x8B, 0x15};
    return byte_at(s + 7) == 0xE8 && bytes_at(s + 12, MIDDLE, sizeof MIDDLE) && byte_at(s + 25) == 0xE8;
}

// mov rcx, [class variable]; mov dl, 1; call ctor; mov [rbx+..], rax; mov [rax+offset], rbx
constexpr size_t CTOR_SITE_SPAN = 25;
// Offsets from e: load 0 to 6, mov dl 7 and 8, call 9 to 13, first store 14 to 20, second store 21
// to 24. The last byte is the one-byte field offset, hence the span of 25.
bool ctor_site_shape(uintptr_t e) {
    static const uint8_t STORE_RESULT[] = {0x48, 0x89, 0x83};
    static const uint8_t STORE_OWNER[] = {0x48, 0x89, 0x58};
    return byte_at(e + 7) == 0xB2 && byte_at(e + 8) == 0x01 && byte_at(e + 9) == 0xE8 &&
           bytes_at(e + 14, STORE_RESULT, 3) && bytes_at(e + 21, STORE_OWNER, 3);
}

// The address must lie in the image and also be readable now, since the image can hold pages
// without access.
bool readable_in_image(const EngineImage& image, uintptr_t address, size_t length) {
    return in_engine_image(image, address, length) && is_readable_range(address, length);
}

// Follows a chain from the "channels" module definition to the code that uses it, from there to
// the class variable and the class reference, and then to the one place that constructs the class.
// Each link must be unique and readable; if one fails, the empty result has constructor 0, which
// get_own_script_session reports as not found.
ScriptSessionClass search_script_session_class() {
    static const uint8_t LEA_RCX[] = {0x48, 0x8D, 0x0D};
    static const uint8_t LOAD_RCX[] = {0x48, 0x8B, 0x0D};
    EngineImage image;
    uintptr_t def = find_module_def("channels");
    if (!def || !engine_image(image)) return {};
    std::vector<UsableRegion> regions = usable_regions(image);
    std::vector<uintptr_t> sites = sites_referring(regions, LEA_RCX, def, MODULE_SITE_SPAN, module_site_shape);
    if (sites.size() != 1) return {};
    uintptr_t s = sites[0];
    // The disp32 of the mov rdx in the site, which ends at offset 25.
    uintptr_t class_variable = rip_target(s + 21, s + 25);
    if (!readable_in_image(image, class_variable, 8)) return {};
    uintptr_t class_reference = read_u64(class_variable);
    if (!readable_in_image(image, class_reference, 8)) return {};
    uintptr_t first_routine = read_u64(class_reference);
    // Checks the chain from the other end: the class's first routine has to call into the code
    // where the site was found.
    if (!in_engine_image(image, first_routine, 1) || !code_calls_into(first_routine, 256, s, 32)) return {};

    std::vector<uintptr_t> loads =
        sites_referring(regions, LOAD_RCX, class_variable, CTOR_SITE_SPAN, ctor_site_shape);
    if (loads.size() != 1) return {};
    uintptr_t e = loads[0];
    uintptr_t ctor = call_target(e + 9);
    if (!in_engine_image(image, ctor, 1)) return {};
    uintptr_t init_site = find_python_init_site();
    // A second, independent check: the constructor must call into the code that refers to the
    // Python initialization text.
    if (!init_site || !code_calls_into(ctor, 256, init_site, 1024)) return {};
    // The byte at offset 24 is the displacement of mov [rax+offset], rbx, so it tells where the
    // new object stores that pointer.
    return {ctor, class_reference, byte_at(e + 24)};
}

// Accepts an address only if it still looks like a session of class c: its first eight bytes equal
// the class reference, and the thread state pointer at offset 8 is set and readable.
bool valid_own_session(uintptr_t s, const ScriptSessionClass& c) {
    if (s == 0 || c.class_reference == 0) return false;
    // At least 16 bytes, for the two fields read here, and more if the owner field lies further
    // on: a field offset of 0x48 gives 80.
    size_t span = c.field_offset + 8u > 16u ? c.field_offset + 8u : 16u;
    if (!is_readable_range(s, span) || read_u64(s) != c.class_reference) return false;
    uintptr_t thread_state = read_u64(s + 8);
    return thread_state != 0 && is_readable_range(thread_state, 16);
}

// Text that is no hexadecimal number also ends as 0. The result is only a candidate address and
// must pass valid_own_session before use.
uintptr_t session_from_environment() {
    std::string value = environment_value(FL_SESSION_VARIABLE);
    if (value.empty() || value.size() >= SESSION_VARIABLE_BUFFER) return 0;
    return static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 16));
}

// Written in base 16 without a prefix, as session_from_environment parses it; the 16 digits of a
// 64-bit address fit the buffer.
void remember_in_environment(uintptr_t s) {
    char text[SESSION_VARIABLE_BUFFER];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(s));
    set_environment_value(FL_SESSION_VARIABLE, text);
}

struct CtorCall {
    ScriptSessionCtorFn ctor;
    void* class_reference;
    void* result;
};

void call_script_session_ctor(void* p) {
    auto* call = static_cast<CtorCall*>(p);
    // The 1 is the same second argument that the engine's own call site loads with mov dl, 1.
    call->result = call->ctor(call->class_reference, 1);
}

struct GetterCall {
    McpSessionGetterFn getter;
    void* result;
};

void call_mcp_session_getter(void* p) {
    auto* call = static_cast<GetterCall*>(p);
    call->result = call->getter();
}

// The flag is set before the search, so a failed search is not repeated either.
template <class T>
T searched_once(bool& searched, T& result, T (*search)()) {
    if (!searched) {
        searched = true;
        result = search();
    }
    return result;
}

// Goes from the getter's object to the session at offset 8, and from there to the thread state at
// the session's offset 8. Each pointer is probed before it is read, and a null or unreadable one
// at any step becomes 0 and ends in the same error.
FlPythonSession mcp_session(uintptr_t getter, std::string& error) {
    GetterCall call{reinterpret_cast<McpSessionGetterFn>(getter), nullptr};
    if (!guarded_call("MCP session getter", call_mcp_session_getter, &call, error)) return nullptr;
    auto object = reinterpret_cast<uintptr_t>(call.result);
    uintptr_t session = object && is_readable_range(object + 8, 8) ? read_u64(object + 8) : 0;
    uintptr_t thread_state = session && is_readable_range(session + 8, 8) ? read_u64(session + 8) : 0;
    if (!thread_state || !is_readable_range(thread_state, 16)) {
        error = NO_MCP_THREAD_STATE;
        return nullptr;
    }
    return reinterpret_cast<FlPythonSession>(session);
}

}  // namespace

uintptr_t find_mcp_session_getter() {
    FlSessionState& st = fl_session_state();
    return searched_once(st.getter_searched, st.mcp_getter, search_mcp_session_getter);
}

ScriptSessionClass find_script_session_class() {
    FlSessionState& st = fl_session_state();
    return searched_once(st.class_searched, st.script_class, search_script_session_class);
}

// Tries the remembered session, then the one named in the environment, and constructs a new one
// only when neither is valid, so repeated calls share one session.
FlPythonSession get_own_script_session(std::string& error) {
    EngineImage image;
    if (!engine_image(image)) {
        error = ENGINE_NOT_FOUND;
        return nullptr;
    }
    ScriptSessionClass c = find_script_session_class();
    if (!c.constructor) {
        error = "neither FL's MCP session nor FL's script session class was found (FL version changed?)";
        return nullptr;
    }
    FlSessionState& st = fl_session_state();
    // Checked again on each call, not only when it was stored.
    if (valid_own_session(st.own_session, c)) return reinterpret_cast<FlPythonSession>(st.own_session);
    // The environment belongs to the process, so it can still name a session after this module's
    // own state has been lost.
    uintptr_t inherited = session_from_environment();
    if (valid_own_session(inherited, c)) {
        st.own_session = inherited;
        return reinterpret_cast<FlPythonSession>(inherited);
    }
    CtorCall call{reinterpret_cast<ScriptSessionCtorFn>(c.constructor), reinterpret_cast<void*>(c.class_reference),
                  nullptr};
    if (!guarded_call("FL script session constructor", call_script_session_ctor, &call, error)) return nullptr;
    auto made = reinterpret_cast<uintptr_t>(call.result);
    if (!valid_own_session(made, c)) {
        error = "FL's script session constructor returned no usable session";
        return nullptr;
    }
    // Published only after the check above, so a failed construction leaves both the variable and
    // own_session as they were.
    remember_in_environment(made);
    st.own_session = made;
    return call.result;
}

// own becomes true only for a script session that was obtained; with FL's MCP session and on each
// failure it is false.
FlPythonSession get_fl_python_session(std::string& error, bool& own) {
    own = false;
    EngineImage image;
    if (!engine_image(image)) {
        error = ENGINE_NOT_FOUND;
        return nullptr;
    }
    uintptr_t getter = find_mcp_session_getter();
    // Once a getter is found its outcome is final: if it fails, the error is returned and no
    // script session is tried.
    if (getter) return mcp_session(getter, error);
    int version = fl_engine_version();
    if (version >= 25) {
        FlPythonSession session = get_own_script_session(error);
        own = session != nullptr;
        return session;
    }
    // Version 24 is reported as "FL Studio 2024"; zero or less counts as unknown.
    if (version >= 1)
        error = "FL Studio 20" + std::to_string(version) + " is not supported by PlivetFL (FL Studio 2025 or newer)";
    else
        error = "unknown FL Studio version (FLEngine_x64.dll has no version); PlivetFL needs FL Studio 2025 or newer";
    return nullptr;
}
