// The Win32 child window: made under a host window, painted by Direct2D into
// its client area, driven by its own 100 ms timer until it is destroyed.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/win32/window_handle.h"
#include "platform/window.h"

namespace {

// The callbacks take no context argument, so they leave their results in these globals for the
// tests to read.
int paints = 0, ticks = 0, last_width = 0;

// A half-green background with a red 10 by 10 square in the top left corner; the pixel checks
// depend on these colours and places.
void paint(Canvas& c) {
    ++paints;
    canvas_clear(c, {0, 0.5f, 0, 1});
    canvas_fill_rect(c, {0, 0, 10, 10}, {1, 0, 0, 1}, 0);
}

void resized(int32_t width, int32_t) { last_width = width; }

void tick() { ++ticks; }

// Timer and paint messages reach the window only while its thread takes them from the queue, so
// waiting must pump; the 5 ms sleep keeps the loop from spinning.
void pump_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The host's window: a plain top-level window of the system's own class.
HWND host_window() {
    return CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

TEST(Win32Window, ChildPaintsTicksAndStopsWithItsDestroy) {
    ASSERT_STREQ(window_api_name(), "win32");
    ASSERT_TRUE(window_has_own_timer());
    HWND host = host_window();
    ASSERT_NE(host, nullptr);
    ShowWindow(host, SW_SHOW);
    // Reset before the window exists, so that a paint during its creation is counted too.
    paints = ticks = 0;
    std::string error;
    PlatformWindow* w = window_create_child(reinterpret_cast<uintptr_t>(host), "child", 200, 120,
                                            {paint, resized, nullptr, nullptr, tick, 100}, error);
    ASSERT_NE(w, nullptr) << error;
    EXPECT_EQ(GetParent(platform_window_handle(w)), host);
    // The new size differs from the 200 by 120 given at creation, so the client size below shows
    // that the move took effect.
    window_move(w, 0, 0, 320, 200);
    int32_t width = 0, height = 0;
    window_client_size(w, width, height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    window_invalidate(w);
    window_pump(w);
    // 450 ms holds about four ticks of the 100 ms timer; the bounds of 3 and 6 below leave room
    // for a loaded machine.
    pump_for(450);
    EXPECT_GE(paints, 1);
    // What the paint drew is what the window shows.
    HDC dc = GetDC(platform_window_handle(w));
    // (5, 5) lies inside the red square and (100, 100) on the background, whose green of 0.5
    // becomes 127.5 of 255, hence 128 give or take 1.
    COLORREF corner = GetPixel(dc, 5, 5), middle = GetPixel(dc, 100, 100);
    ReleaseDC(platform_window_handle(w), dc);
    EXPECT_EQ(corner, RGB(255, 0, 0));
    EXPECT_EQ(GetRValue(middle), 0);
    EXPECT_NEAR(GetGValue(middle), 128, 1);
    EXPECT_GE(ticks, 3) << "timer 1 every 100 ms";
    EXPECT_LE(ticks, 6);
    // A size the host gives the window from outside reaches the plug-in.
    SetWindowPos(platform_window_handle(w), nullptr, 0, 0, 280, 150, SWP_NOZORDER | SWP_NOMOVE);
    pump_for(50);
    // 280 is neither the creation width nor the moved one, so it can only come from the size set
    // from outside.
    EXPECT_EQ(last_width, 280);
    EXPECT_GT(window_dpi_scale(w), 0.0f);
    const std::string png = temp_folder() + "plivetfl-window-capture.png";
    ASSERT_TRUE(window_capture_png(w, png, error)) << error;
    std::ifstream file(png, std::ios::binary);
    char magic[8] = {};
    file.read(magic, 8);
    // A PNG file starts with one non-ASCII byte followed by these three letters.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    window_destroy(w);
    // Read after the destroy, so earlier ticks do not count; the 300 ms that follow would hold
    // about three more if the timer were still running.
    const int after = ticks;
    pump_for(300);
    EXPECT_EQ(ticks, after) << "the timer ends with the window";
    DestroyWindow(host);
}

std::vector<InputEvent> inputs;
void record_input(const InputEvent& e) { inputs.push_back(e); }

TEST(Win32Window, MessagesArriveAsInputEventsAndTextGoesThroughTheClipboard) {
    HWND host = host_window();
    ShowWindow(host, SW_SHOW);
    std::string error;
    PlatformWindow* w = window_create_child(reinterpret_cast<uintptr_t>(host), "child", 200, 120,
                                            {paint, resized, record_input, nullptr, nullptr, 0}, error);
    ASSERT_NE(w, nullptr) << error;
    // Events from the creation are dropped, so the indices below start at the first message sent
    // here.
    inputs.clear();
    HWND child = platform_window_handle(w);
    // SendMessageW returns after the window procedure has run, so the events are recorded without
    // pumping.
    SendMessageW(child, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(12, 34));
    SendMessageW(child, WM_LBUTTONUP, 0, MAKELPARAM(12, 34));
    SendMessageW(child, WM_KEYDOWN, VK_RETURN, 0);
    SendMessageW(child, WM_CHAR, 0xD83C, 0);  // U+1F3B5 as its two UTF-16 halves
    SendMessageW(child, WM_CHAR, 0xDFB5, 0);
    // Five messages make four events, because the first surrogate half yields none until the
    // second arrives: 0x10000 + 0x3C * 0x400 + 0x3B5 = 0x1F3B5.
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0].kind, InputKind::press);
    EXPECT_EQ(inputs[0].x, 12);
    EXPECT_EQ(inputs[0].y, 34);
    EXPECT_EQ(inputs[1].kind, InputKind::release);
    EXPECT_EQ(inputs[2].kind, InputKind::key);
    EXPECT_EQ(inputs[2].key, KEY_ENTER);
    EXPECT_EQ(inputs[3].kind, InputKind::text);
    EXPECT_EQ(inputs[3].codepoint, 0x1F3B5u);
    // The literal is split before the "e" because a hex escape would take that letter as another
    // digit. The text mixes two-byte and three-byte UTF-8 sequences.
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93";
    ASSERT_TRUE(clipboard_set_text(w, text));
    std::string back;
    ASSERT_TRUE(clipboard_get_text(w, back));
    EXPECT_EQ(back, text);
    window_destroy(w);
    DestroyWindow(host);
}

}  // namespace
