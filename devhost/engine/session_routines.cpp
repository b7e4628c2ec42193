// FL's Python sessions: the MCP session getter (a lazy singleton) and the
// script session class, whose constructor starts Python and makes a session.
#include <atomic>
#include <cstring>

#include "devhost/engine/engine_content.h"
#include "engine/fl_call.h"

namespace {

constexpr size_t SCRIPT_SESSION_BYTES = 64;  // past the owner field at 0x18

std::atomic<ScriptThreadStateMaker> script_maker{nullptr};
std::atomic<uint64_t> script_serial{0};

PlaceholderThreadState* new_placeholder(uint64_t serial) {
    auto* p = new PlaceholderThreadState{};
    std::strncpy(p->tag, PLACEHOLDER_THREAD_STATE_TAG, sizeof p->tag - 1);
    p->serial = serial;
    return p;
}

FL_CALL void* construct_mcp_server(void* class_reference, uint8_t one) {
    if (one != 1 || reinterpret_cast<uintptr_t>(class_reference) != engine_image_address("mcp.class")) return nullptr;
    return reinterpret_cast<void*>(engine_image_address("mcp.server"));
}

FL_CALL void* construct_script_session(void* class_reference, uint8_t one) {
    if (one != 1 || reinterpret_cast<uintptr_t>(class_reference) != engine_image_address("script.class"))
        return nullptr;
    ScriptThreadStateMaker maker = script_maker.load();
    void* thread_state = maker ? maker() : new_placeholder(++script_serial);
    auto* session = new uint64_t[SCRIPT_SESSION_BYTES / 8]{};
    session[0] = reinterpret_cast<uintptr_t>(class_reference);
    session[1] = reinterpret_cast<uintptr_t>(thread_state);
    return session;
}

void place_mcp_session(ImageBuilder& b) {
    place_wide_text(b, "text.mcp_tools", u"MCPTools.pyc");
    PlaceholderThreadState* record = new_placeholder(0);
    place_bytes(b, IMAGE_DATA, "mcp.placeholder.record", record, sizeof *record);
    delete record;
    place(b, IMAGE_DATA, "mcp.session", "00 00 00 00 00 00 00 00  {abs64 mcp.placeholder.record}");
    place(b, IMAGE_DATA, "mcp.server", "{abs64 mcp.class}  {abs64 mcp.session}");
    place(b, IMAGE_DATA, "mcp.server_var", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "mcp.class_var", "{abs64 mcp.class}");
    place_thunk(b, "mcp.ctor", "4C 8D 1D {disp32 text.mcp_tools}",  // lea r11, [text]: the anchor
                reinterpret_cast<const void*>(&construct_mcp_server));
    place_class(b, "mcp.class", "TMCPServer", {"mcp.ctor"});
    // sub rsp, 28h; cmp [server], 0; jne done; mov rcx, [class]; mov dl, 1;
    // call ctor; mov [server], rax; done: mov rax, [server]; add rsp, 28h; ret
    place(b, IMAGE_CODE, "mcp.getter",
          "48 83 EC 28  48 83 3D {disp32+1 mcp.server_var} 00  75 15"
          "48 8B 0D {disp32 mcp.class_var}  B2 01  E8 {rel32 mcp.ctor}  48 89 05 {disp32 mcp.server_var}"
          "48 8B 05 {disp32 mcp.server_var}  48 83 C4 28  C3");
}

void place_script_session(ImageBuilder& b) {
    place(b, IMAGE_DATA, "script.class_var", "{abs64 script.class}");
    // The class's first routine leads into the channels module's init.
    place(b, IMAGE_CODE, "script.class.register", "48 83 EC 28  E8 {rel32 py.channels.init}  48 83 C4 28  C3");
    place_class(b, "script.class", "TPythonScriptSession", {"script.class.register"});
    // push rcx; push rdx; sub rsp, 28h; call start; add rsp, 28h; pop rdx; pop rcx; then C++.
    place_thunk(b, "script.ctor", "51 52  48 83 EC 28  E8 {rel32 py.start}  48 83 C4 28  5A  59",
                reinterpret_cast<const void*>(&construct_script_session));
    // mov rcx, [class]; mov dl, 1; call ctor; mov [rbx+100h], rax; mov [rax+18h], rbx
    place(b, IMAGE_CODE, "script.factory",
          "53  48 83 EC 20  48 89 CB"
          "{at script.factory.site} 48 8B 0D {disp32 script.class_var}  B2 01  E8 {rel32 script.ctor}"
          "48 89 83 00 01 00 00  48 89 58 18  48 83 C4 20  5B  C3");
}

}  // namespace

PlaceholderThreadState* mcp_placeholder_thread_state() {
    return reinterpret_cast<PlaceholderThreadState*>(engine_image_address("mcp.placeholder.record"));
}

void place_session_routines(ImageBuilder& b, const EngineImageOptions& options) {
    if (options.mcp_session) place_mcp_session(b);
    place_script_session(b);
}

void engine_image_set_mcp_session(void* thread_state) {
    uintptr_t session = engine_image_address("mcp.session");
    if (session) std::memcpy(reinterpret_cast<void*>(session + 8), &thread_state, sizeof thread_state);
}

void* engine_image_mcp_thread_state() {
    uintptr_t session = engine_image_address("mcp.session");
    void* thread_state = nullptr;
    if (session) std::memcpy(&thread_state, reinterpret_cast<void*>(session + 8), sizeof thread_state);
    return thread_state;
}

void engine_image_set_script_session_maker(ScriptThreadStateMaker maker) { script_maker.store(maker); }
