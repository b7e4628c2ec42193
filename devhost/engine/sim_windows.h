// FL's windows as the development host keeps them: records with a class, a
// text, a parent or an owner, states and a control id, messages posted to
// them and key input for the foreground window's focus, and FL's modal loop
// that pumps the host while a window waits for its answer. The plug-in reaches
// them through the platform's window functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimMessage {
    uint64_t window = 0;  // the window it went to
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    bool input = false;  // from SendInput rather than posted
};

struct SimWindowSpec {
    std::string class_name, text;
    uint64_t parent = 0, owner = 0;
    int control_id = 0;
    bool visible = true, enabled = true;
    bool keeps_text = true;  // false: WM_SETTEXT is taken and dropped
};

// Handles the messages of a top-level window and of its children, in the modal loop.
using SimWindowHandler = std::function<void(uint64_t top, const SimMessage& m)>;

uint64_t sim_window_create(const SimWindowSpec& spec, SimWindowHandler handler = nullptr);
void sim_window_destroy(uint64_t window);  // and its children
bool sim_window_exists(uint64_t window);
void sim_window_set_enabled(uint64_t window, bool enabled);
void sim_window_set_focus(uint64_t window);
std::string sim_window_text(uint64_t window);
std::vector<uint64_t> sim_window_children(uint64_t window);

// FL's main window, made once.
uint64_t sim_main_window();
// Whether FL is the active application: only then may it take the foreground.
void sim_set_application_active(bool active);

// Every message a window received since the list was last cleared, in order.
std::vector<SimMessage> sim_message_log();
void sim_clear_message_log();

// What FL's modal loop runs besides its windows' messages (the host's timers and callbacks).
void sim_set_modal_pump(std::function<void()> pump);
// FL's modal loop for `window`: its owner disabled, messages handled and the
// host pumped until `done` holds or the window is gone.
void sim_run_modal(uint64_t window, const std::function<bool()>& done);
// FL is closing: every modal loop ends, now and later.
void sim_end_modal_loops();
// Handles the messages waiting now (one turn of FL's message loop).
void sim_dispatch_messages();

// A message box of FL's: a "#32770" dialog owned by FL's main window with
// the text and the buttons (text with its "&" mnemonic, control id), run
// modally; the id of the button chosen, or 2 (Cancel) when it was closed.
int sim_message_box(const std::string& title, const std::string& text,
                    const std::vector<std::pair<std::string, int>>& buttons);
