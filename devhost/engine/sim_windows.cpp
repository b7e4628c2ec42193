/*
 * Keeps one process-wide table of simulated windows behind a recursive mutex and serves it to two
 * sides: the host through the sim_ functions, and the plug-in through the function table that
 * plivetfl_host_windows returns. Posted messages and sent keys go into a queue and a log;
 * sim_dispatch_messages empties the queue and passes what it held to the handler of the top-level
 * window above the target. sim_run_modal repeats that dispatch, with the pump in between, until
 * its condition holds, and sim_message_box builds a dialog on top of it.
 */
#include "devhost/engine/sim_windows.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/posix/host_windows.h"

namespace {

constexpr uint32_t WM_SETTEXT = 0x000C, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_COMMAND = 0x0111;
constexpr uint16_t VK_RETURN = 0x0D, VK_ESCAPE = 0x1B;
constexpr int IDCANCEL = 2;

struct SimWindow {
    SimWindowSpec spec;
    SimWindowHandler handler;
};

struct SimWindows {
    // Recursive because locked functions call one another: sim_main_window creates a window and
    // api_set_foreground calls api_bring_to_top with the lock already held.
    std::recursive_mutex mutex;
    std::map<uint64_t, SimWindow> windows;
    std::vector<uint64_t> z_order;  // top-level windows, front first
    // Dispatching empties the queue; the log keeps its messages until sim_clear_message_log.
    std::vector<SimMessage> queue, log;
    // The value 0 means "no window" in these fields, as in a spec's parent and owner.
    uint64_t next = 0x10010, focus = 0, foreground = 0, main = 0;
    bool active = true;
    std::atomic<bool> ending{false};
    std::function<void()> pump;
};

SimWindows& sim() {
    static SimWindows s;
    return s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Call with the mutex held: the pointer is good only until the window's record is erased.
SimWindow* find(uint64_t w) {
    auto it = sim().windows.find(w);
    return it == sim().windows.end() ? nullptr : &it->second;
}

// Climbs the parent links, not the owners, so a dialog owned by the main window is its own top. An
// unknown handle comes back unchanged.
uint64_t top_of(uint64_t w) {
    for (SimWindow* x = find(w); x && x->spec.parent; x = find(w)) w = x->spec.parent;
    return w;
}

// Depth first: a child is followed by its own descendants, and siblings come in handle order,
// which is the order of creation.
void children_of(uint64_t w, std::vector<uint64_t>& out) {
    for (auto& [id, x] : sim().windows)
        if (x.spec.parent == w) {
            out.push_back(id);
            children_of(id, out);
        }
}

void deliver(const SimMessage& m) {
    SimWindows& s = sim();
    s.queue.push_back(m);
    s.log.push_back(m);
}

// Writes no terminating NUL; the caller has to use the returned byte count, which is cut to max.
size_t copy_text(const std::string& text, char* out, size_t max) {
    size_t n = std::min(text.size(), max);
    std::memcpy(out, text.data(), n);
    return n;
}

// The API the plug-in's platform layer calls.
size_t api_top(uint64_t* out, size_t max) {
    Lock l(sim().mutex);
    size_t n = 0;
    for (uint64_t w : sim().z_order)
        if (n < max) out[n++] = w;
    return n;
}

size_t api_children(uint64_t w, uint64_t* out, size_t max) {
    Lock l(sim().mutex);
    std::vector<uint64_t> all;
    children_of(w, all);
    size_t n = std::min(all.size(), max);
    std::copy(all.begin(), all.begin() + static_cast<long>(n), out);
    return n;
}

size_t api_class(uint64_t w, char* out, size_t max) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? copy_text(x->spec.class_name, out, max) : 0;
}

size_t api_text(uint64_t w, char* out, size_t max) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? copy_text(x->spec.text, out, max) : 0;
}

int api_set_text(uint64_t w, const char* text) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    if (!x) return 0;
    // Logged but not queued, so no handler sees a text change. The call returns 1 even when
    // keeps_text is false and the old text stays; reading the text back shows the difference.
    sim().log.push_back({w, WM_SETTEXT, 0, 0, false});
    if (x->spec.keeps_text) x->spec.text = text;
    return 1;
}

int api_post(uint64_t w, uint32_t message, uint64_t wparam, int64_t lparam) {
    Lock l(sim().mutex);
    if (!find(w)) return 0;
    deliver({w, message, wparam, lparam, false});
    return 1;
}

uint64_t api_owner(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? x->spec.owner : 0;
}

uint64_t api_parent(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? x->spec.parent : 0;
}

int api_enabled(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x && x->spec.enabled;
}

int api_visible(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x && x->spec.visible;
}

int api_control_id(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? x->spec.control_id : 0;
}

uint64_t api_focus() {
    Lock l(sim().mutex);
    // sim_window_set_focus stores a handle unchecked, so the record is looked up before the handle
    // is given out.
    return find(sim().focus) ? sim().focus : 0;
}

uint64_t api_foreground() {
    Lock l(sim().mutex);
    return find(sim().foreground) ? sim().foreground : 0;
}

void api_bring_to_top(uint64_t w) {
    Lock l(sim().mutex);
    auto& z = sim().z_order;
    auto it = std::find(z.begin(), z.end(), w);
    if (it == z.end()) return;
    z.erase(it);
    z.insert(z.begin(), w);
}

int api_set_foreground(uint64_t w) {
    Lock l(sim().mutex);
    SimWindows& s = sim();
    // Refused while the application is inactive, and for unknown windows and children.
    if (!s.active || !find(w) || find(w)->spec.parent) return 0;
    s.foreground = w;
    // A focus already inside the window is kept; otherwise the window itself takes it.
    if (top_of(s.focus) != w) s.focus = w;
    api_bring_to_top(w);
    return 1;
}

// Keyboard input goes to the focus when it lies in the foreground window, else to the foreground window.
uint32_t api_send_key(uint16_t vk, int up) {
    Lock l(sim().mutex);
    SimWindows& s = sim();
    uint64_t target = find(s.focus) && top_of(s.focus) == s.foreground ? s.focus : s.foreground;
    if (!find(target)) return 0;
    uint32_t scan = vk == VK_RETURN ? 0x1C : vk == VK_ESCAPE ? 0x01 : vk == 'Y' ? 0x15 : vk == 'N' ? 0x31 : 0;
    // Win32's key layout: repeat count 1 in the low word, scan code from bit 16. 'Y' gives 0x15 <<
    // 16 | 1 = 0x00150001; the release below adds bits 30 and 31, giving 0xC0150001.
    int64_t lparam = static_cast<int64_t>(scan) << 16 | 1;
    if (up) {
        deliver({target, WM_KEYUP, vk, lparam | 0xC0000000, true});
        return 1;
    }
    deliver({target, WM_KEYDOWN, vk, lparam, true});
    // The message loop's TranslateMessage makes the character of a letter key.
    if (std::isalpha(vk)) deliver({target, WM_CHAR, static_cast<uint64_t>(std::tolower(vk)), lparam, true});
    return 1;
}

// Filled by position, so the order here must follow the fields of HostWindowApi.
const HostWindowApi API = {api_top,     api_children, api_class,   api_text,       api_set_text,   api_post,
                           api_owner,   api_parent,   api_enabled, api_visible,    api_control_id, api_focus,
                           api_foreground, api_set_foreground, api_bring_to_top, api_send_key};

}  // namespace

uint64_t sim_window_create(const SimWindowSpec& spec, SimWindowHandler handler) {
    Lock l(sim().mutex);
    SimWindows& s = sim();
    // Steps before use: the first handle is 0x10010 + 0x10 = 0x10020, and handles are not reused
    // after a destroy.
    uint64_t id = s.next += 0x10;
    s.windows[id] = SimWindow{spec, std::move(handler)};
    if (!spec.parent) s.z_order.insert(s.z_order.begin(), id);
    return id;
}

void sim_window_destroy(uint64_t w) {
    Lock l(sim().mutex);
    SimWindows& s = sim();
    std::vector<uint64_t> all{w};
    // Collected before anything is erased, because the search reads the parent links from the
    // records themselves.
    children_of(w, all);
    for (uint64_t x : all) {
        s.windows.erase(x);
        s.z_order.erase(std::remove(s.z_order.begin(), s.z_order.end(), x), s.z_order.end());
    }
    // Foreground first, since a lost focus then falls back to the window chosen here.
    if (!find(s.foreground)) s.foreground = s.main;
    if (!find(s.focus)) s.focus = s.foreground;
}

bool sim_window_exists(uint64_t w) {
    Lock l(sim().mutex);
    return find(w) != nullptr;
}

void sim_window_set_enabled(uint64_t w, bool enabled) {
    Lock l(sim().mutex);
    if (SimWindow* x = find(w)) x->spec.enabled = enabled;
}

void sim_window_set_focus(uint64_t w) {
    Lock l(sim().mutex);
    sim().focus = w;
}

std::string sim_window_text(uint64_t w) {
    Lock l(sim().mutex);
    SimWindow* x = find(w);
    return x ? x->spec.text : "";
}

std::vector<uint64_t> sim_window_children(uint64_t w) {
    Lock l(sim().mutex);
    std::vector<uint64_t> out;
    children_of(w, out);
    return out;
}

uint64_t sim_main_window() {
    Lock l(sim().mutex);
    SimWindows& s = sim();
    if (!s.main) {
        s.main = sim_window_create({"TFruityLoopsMainForm", "FL Studio", 0, 0, 0, true, true, true});
        s.foreground = s.focus = s.main;
    }
    return s.main;
}

void sim_set_application_active(bool active) {
    Lock l(sim().mutex);
    sim().active = active;
}

std::vector<SimMessage> sim_message_log() {
    Lock l(sim().mutex);
    return sim().log;
}

void sim_clear_message_log() {
    Lock l(sim().mutex);
    sim().log.clear();
}

void sim_set_modal_pump(std::function<void()> pump) {
    Lock l(sim().mutex);
    sim().pump = std::move(pump);
}

void sim_end_modal_loops() { sim().ending = true; }

void sim_dispatch_messages() {
    std::vector<SimMessage> waiting;
    {
        Lock l(sim().mutex);
        // Swapping the queue out lets handlers run without the lock, and what they post waits for
        // the next dispatch.
        waiting.swap(sim().queue);
    }
    for (const SimMessage& m : waiting) {
        SimWindowHandler handler;
        uint64_t top = 0;
        {
            Lock l(sim().mutex);
            top = top_of(m.window);
            SimWindow* x = find(top);
            // A copy, because the handler may destroy its own window and with it the stored
            // function. A message whose window has gone meanwhile finds no handler and is dropped.
            if (x) handler = x->handler;
        }
        if (handler) handler(top, m);
    }
}

void sim_run_modal(uint64_t window, const std::function<bool()>& done) {
    uint64_t owner, foreground;
    bool owner_enabled;
    std::function<void()> pump;
    {
        Lock l(sim().mutex);
        SimWindow* x = find(window);
        owner = x ? x->spec.owner : 0;
        owner_enabled = find(owner) && find(owner)->spec.enabled;
        foreground = sim().foreground;
        // Copied once, so a pump set later does not reach a loop already running.
        pump = sim().pump;
    }
    sim_window_set_enabled(owner, false);
    api_set_foreground(window);
    for (;;) {
        sim_dispatch_messages();
        // Tested after a dispatch, so messages already waiting can answer before the pump or the
        // sleep. Once the ending flag is set, a loop still gets this one dispatch and then leaves
        // without an answer.
        if (!sim_window_exists(window) || sim().ending.load() || done()) break;
        if (pump) pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // As the loop found them: a modal loop inside another leaves the outer one's owner disabled.
    sim_window_set_enabled(owner, owner_enabled);
    // Falls back to the owner if the earlier foreground window was destroyed during the loop.
    api_set_foreground(sim_window_exists(foreground) ? foreground : owner);
}

int sim_message_box(const std::string& title, const std::string& text,
                    const std::vector<std::pair<std::string, int>>& buttons) {
    // Zero means no answer yet, so a button needs a nonzero id to end the loop.
    int chosen = 0;
    // Holds a reference to the local above, so the box has to be destroyed before this function
    // returns.
    auto handler = [&chosen, buttons](uint64_t, const SimMessage& m) {
        // The low word of wparam is the control id: 0x00010006 chooses 6.
        if (m.message == WM_COMMAND) chosen = static_cast<int>(m.wparam & 0xFFFF);
        // Return takes the first button in the list, wherever the focus is.
        if (m.message == WM_KEYDOWN && m.wparam == VK_RETURN && !buttons.empty()) chosen = buttons.front().second;
        if (m.message == WM_KEYDOWN && m.wparam == VK_ESCAPE) chosen = IDCANCEL;
        if (m.message != WM_CHAR) return;
        for (const auto& [label, id] : buttons) {
            // For "&Yes" the mark is at 0 and the letter after it, lowered to 'y', matches WM_CHAR
            // 0x79. A label without "&", or ending in it, has no mnemonic.
            size_t amp = label.find('&');
            if (amp != std::string::npos && amp + 1 < label.size() &&
                std::tolower(static_cast<unsigned char>(label[amp + 1])) == static_cast<int>(m.wparam))
                chosen = id;
        }
    };
    uint64_t box = sim_window_create({"#32770", title, 0, sim_main_window(), 0, true, true, true}, handler);
    sim_window_create({"Static", text, box, 0, 0xFFFF, true, true, true});
    uint64_t first = 0;
    for (const auto& [label, id] : buttons) {
        uint64_t b = sim_window_create({"Button", label, box, 0, id, true, true, true});
        if (!first) first = b;
    }
    // Set before the modal loop, whose api_set_foreground keeps a focus that already lies inside
    // the box.
    sim_window_set_focus(first ? first : box);
    sim_run_modal(box, [&] { return chosen != 0; });
    sim_window_destroy(box);
    // Still zero when the loop ended because the box was gone or the host was closing; that counts
    // as Cancel.
    return chosen ? chosen : IDCANCEL;
}

extern "C" __attribute__((visibility("default"))) const HostWindowApi* plivetfl_host_windows() { return &API; }
