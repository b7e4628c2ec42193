// FL's piano roll: the application object and the editor chain that exists
// once the piano roll has been shown, and FL's script file runner, which
// checks the constant string it is given and runs the script in FL's Python.
#include <cstdio>
#include <cstring>
#include <memory>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"

namespace {

// The chain's offsets (FL 2025's runner build); the first two differ from the builds without a runner.
constexpr uint32_t APP_EDITORS_AT = 0x0C70, EDITOR_FORM_AT = 0x0588, EDITOR_BLOCK_AT = 0x05A0;
constexpr uint32_t APP_STATE_AT = 0x09D8, STATE_FLAG_AT = 0x014C;
constexpr size_t BLOCK_SIZE = 80;

struct Chain {
    std::unique_ptr<uint64_t[]> app, editors, form, block, state;
};

struct PianoRollState {
    Chain chain;
    EnginePianoRollCalls calls;
};

PianoRollState& state() {
    static PianoRollState s;
    return s;
}

uint64_t* zeroed(size_t bytes) { return new uint64_t[bytes / 8 + 1]{}; }

void put(uint64_t* object, uint32_t at, const void* value) {
    auto v = reinterpret_cast<uintptr_t>(value);
    std::memcpy(reinterpret_cast<uint8_t*>(object) + at, &v, 8);
}

// The constant string FL's runner expects: a zero word, UTF-16 of 2 bytes, -1 references, the length.
bool valid_record(const char16_t* path) {
    if (!path) return false;
    uint32_t head[4];
    std::memcpy(head, reinterpret_cast<const uint8_t*>(path) - FL_STRING_HEADER_BYTES, sizeof head);
    return head[0] == 0 && head[1] == FL_STRING_UTF16_TAG && static_cast<int32_t>(head[2]) == FL_STRING_CONSTANT_REFS &&
           head[3] == std::char_traits<char16_t>::length(path);
}

FL_CALL void run_script(const char16_t* path) {
    EnginePianoRollCalls& c = state().calls;
    ++c.runs;
    c.record_valid = valid_record(path);
    if (!c.record_valid) return;  // FL would read garbage; the engine refuses it
    size_t length = std::char_traits<char16_t>::length(path);
    c.last_record.assign(reinterpret_cast<const char*>(path) - FL_STRING_HEADER_BYTES,
                         fl_string_record_bytes(length));
    c.last_path = engine_text_utf8(path);
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.run_piano_roll_script) hooks.run_piano_roll_script(c.last_path);
}

}  // namespace

void place_piano_roll_routines(ImageBuilder& b, const EngineImageOptions& options) {
    state() = PianoRollState{};
    place(b, IMAGE_DATA, "pr.app_holder", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "pr.base", "{abs64 pr.app_holder}");
    if (options.omit.count("pr.runner")) return;
    place_wide_text(b, "text.create_dialog", u"createDialog function needs to return a ScriptDialog instance");
    place_thunk(b, "pr.runner.cpp", "", reinterpret_cast<const void*>(&run_script));
    char o[5][16];
    const uint32_t values[5] = {APP_EDITORS_AT, EDITOR_FORM_AT, EDITOR_BLOCK_AT, APP_STATE_AT, STATE_FLAG_AT};
    for (int i = 0; i < 5; ++i)
        std::snprintf(o[i], sizeof o[i], "%02x %02x %02x %02x", values[i] & 0xFF, (values[i] >> 8) & 0xFF,
                      (values[i] >> 16) & 0xFF, values[i] >> 24);
    // The runner's frame: push rbp, rbx; sub rsp, 88h; mov rbp, rsp; mov [rbp+28h], rbp;
    // mov [rbp+80h], rcx; mov rax, [base]; then rcx back, the frame undone, and C++ goes on.
    // After it, FL's code that walks the chain and reports a dialog of the wrong kind.
    place(b, IMAGE_CODE, "pr.runner",
          std::string("55 53 48 81 EC 88 00 00 00 48 8B EC 48 89 6D 28 48 89 8D 80 00 00 00 48 8B 05 {disp32 pr.base}"
                      "48 8B 8D 80 00 00 00 48 8D A5 88 00 00 00 5B 5D E9 {rel32 pr.runner.cpp} CC CC CC CC CC") +
              "{at pr.chain_site} 48 8B 15 {disp32 pr.base} 48 8B 12 48 8B 92 " + o[0] + " 48 8B 92 " + o[1] +
              " 48 8B 18 FF 53 40 {at pr.field_site} 48 8B 05 {disp32 pr.base} 48 8B 00 48 8B 80 " + o[0] +
              " 48 8B 90 " + o[2] + " 48 8B 05 {disp32 pr.base} 48 8B 00 48 8B 80 " + o[3] + " 4C 0F B6 80 " + o[4] +
              " 48 8D 0D {disp32 text.create_dialog} C3");
}

void start_piano_roll_routines() {
    Chain& c = state().chain;
    c.app.reset(zeroed(APP_EDITORS_AT + 8 > APP_STATE_AT + 8 ? APP_EDITORS_AT + 8 : APP_STATE_AT + 8));
    c.editors.reset(zeroed(EDITOR_BLOCK_AT + 8));
    c.state.reset(zeroed(STATE_FLAG_AT + 8));
    put(c.app.get(), APP_EDITORS_AT, c.editors.get());
    put(c.app.get(), APP_STATE_AT, c.state.get());
    void* app = c.app.get();
    std::memcpy(reinterpret_cast<void*>(engine_image_address("pr.app_holder")), &app, 8);
}

void engine_show_piano_roll() {
    Chain& c = state().chain;
    if (!c.editors || c.form) return;
    c.form.reset(zeroed(16));
    c.block.reset(zeroed(BLOCK_SIZE));
    put(c.editors.get(), EDITOR_FORM_AT, c.form.get());
    put(c.editors.get(), EDITOR_BLOCK_AT, c.block.get());
}

EnginePianoRollCalls& engine_piano_roll_calls() { return state().calls; }
