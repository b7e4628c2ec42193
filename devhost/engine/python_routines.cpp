// FL's embedded Python as the engine holds it: the "channels" module's
// record and the routine that starts Python and reports when it cannot.
#include "devhost/engine/engine_content.h"
#include "engine/fl_call.h"

namespace {

FL_CALL uint8_t initialize_python() { return 1; }

FL_CALL void report_python_error(const char16_t*) {}

}  // namespace

void place_python_routines(ImageBuilder& b) {
    place_ascii_text(b, "py.channels.name", "channels");
    place_ascii_text(b, "py.channels.method0", "channelCount");
    // PyModuleDef: the name at byte 40, the method table at byte 64.
    place(b, IMAGE_DATA, "py.channels.def",
          "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  {abs64 py.channels.name}"
          "00 00 00 00 00 00 00 00  FF FF FF FF FF FF FF FF  {abs64 py.channels.methods}"
          "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "py.channels.methods",
          "{abs64 py.channels.method0} {abs64 py.stub} 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00");
    place(b, IMAGE_CODE, "py.stub", "31 C0 C3");  // xor eax, eax; ret

    // The channels module's init: lea rcx, [def]; call create; mov rsi, rax;
    // mov rcx, rbx; mov rdx, [script session class]; call register.
    place(b, IMAGE_CODE, "py.channels.init",
          "53  48 83 EC 20  48 89 CB"
          "{at py.channels.site} 48 8D 0D {disp32 py.channels.def}  E8 {rel32 py.stub}"
          "48 89 C6  48 89 D9  48 8B 15 {disp32 script.class_var}  E8 {rel32 py.stub}"
          "48 83 C4 20  5B  C3");

    // Starts Python: call initialize; test al, al; jne done; lea rcx, [text];
    // call report; xor eax, eax; done: add rsp, 28h; ret.
    place_wide_text(b, "text.could_not_initialize", u"Could not initialize Python.");
    place_thunk(b, "py.initialize", "", reinterpret_cast<const void*>(&initialize_python));
    place_thunk(b, "py.report_error", "", reinterpret_cast<const void*>(&report_python_error));
    place(b, IMAGE_CODE, "py.start",
          "48 83 EC 28  E8 {rel32 py.initialize}  84 C0  75 0E"
          "{at py.start.site} 48 8D 0D {disp32 text.could_not_initialize}  E8 {rel32 py.report_error}  31 C0"
          "48 83 C4 28  C3");
}
