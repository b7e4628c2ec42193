// FL's piano roll: the application object and the editor chain that exists
// once the piano roll has been shown, and FL's script file runner, which
// checks the constant string it is given and runs the script in FL's Python.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"

namespace {

// The chain's offsets: app -> editors, editors -> form, editors -> block, app -> state, the state's flag.
// FL's builds with the runner (block of 80 bytes) and without it (88 bytes) differ in the first two.
constexpr uint32_t RUNNER_BUILD[5] = {0x0C70, 0x0588, 0x05A0, 0x09D8, 0x014C};
constexpr uint32_t PLAIN_BUILD[5] = {0x0C68, 0x057C, 0x05A0, 0x09D8, 0x014C};
enum { APP_EDITORS, EDITOR_FORM, EDITOR_BLOCK, APP_STATE, STATE_FLAG };

struct Chain {
    std::unique_ptr<uint64_t[]> app, editors, form, block, state;
};

struct PianoRollState {
    Chain chain;
    const uint32_t* offsets = RUNNER_BUILD;
    size_t block_size = 80;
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

namespace {

// A build without FL's runner: the chain site, then the block and state fields.
void place_plain_chain(ImageBuilder& b) {
    std::string o[5];
    for (int i = 0; i < 5; ++i) o[i] = hex_le32(PLAIN_BUILD[i]);
    place(b, IMAGE_CODE, "pr.plain_chain",
          std::string("48 8B 15 {disp32 pr.base} 48 8B 12 48 8B 92 ") + o[0] + " 48 8B 92 " + o[1] +
              " 48 85 D2 74 20 48 8B 90 " + o[2] + " 48 8B 05 {disp32 pr.base} 48 8B 00 48 8B 80 " + o[3] +
              " 4C 0F B6 80 " + o[4] + " C3");
}

}  // namespace

void place_piano_roll_routines(ImageBuilder& b, const EngineImageOptions& options) {
    state() = PianoRollState{};
    place(b, IMAGE_DATA, "pr.app_holder", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "pr.base", "{abs64 pr.app_holder}");
    if (options.omit.count("pr.runner")) {
        state().offsets = PLAIN_BUILD;
        state().block_size = 88;
        if (!options.omit.count("pr.chain")) place_plain_chain(b);
        return;
    }
    place_wide_text(b, "text.create_dialog", u"createDialog function needs to return a ScriptDialog instance");
    place_thunk(b, "pr.runner.cpp", "", reinterpret_cast<const void*>(&run_script));
    std::string o[5];
    for (int i = 0; i < 5; ++i) o[i] = hex_le32(RUNNER_BUILD[i]);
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
    PianoRollState& s = state();
    Chain& c = s.chain;
    const uint32_t* o = s.offsets;
    c.app.reset(zeroed(std::max(o[APP_EDITORS], o[APP_STATE]) + 8));
    c.editors.reset(zeroed(std::max(o[EDITOR_FORM], o[EDITOR_BLOCK]) + 8));
    c.state.reset(zeroed(o[STATE_FLAG] + 8));
    put(c.app.get(), o[APP_EDITORS], c.editors.get());
    put(c.app.get(), o[APP_STATE], c.state.get());
    void* app = c.app.get();
    std::memcpy(reinterpret_cast<void*>(engine_image_address("pr.app_holder")), &app, 8);
}

void engine_show_piano_roll() {
    PianoRollState& s = state();
    Chain& c = s.chain;
    if (!c.editors || c.form) return;
    c.form.reset(zeroed(16));
    c.block.reset(zeroed(s.block_size));
    put(c.editors.get(), s.offsets[EDITOR_FORM], c.form.get());
    put(c.editors.get(), s.offsets[EDITOR_BLOCK], c.block.get());
}

EnginePianoRollCalls& engine_piano_roll_calls() { return state().calls; }
