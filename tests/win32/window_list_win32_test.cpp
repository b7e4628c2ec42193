// The process's windows as user32 lists them, their texts and states, and
// the messages and key input sent to them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/window.h"

namespace {

// Window handles cross the platform layer as integers, so each comparison in these tests converts
// the HWND here first.
WindowHandle handle_of(HWND w) { return reinterpret_cast<uintptr_t>(w); }

bool contains(const std::vector<WindowHandle>& list, HWND w) {
    return std::find(list.begin(), list.end(), handle_of(w)) != list.end();
}

// The tree the tests below query: main is a visible top-level window, owned is a hidden popup that
// main owns, edit is a child of main, and button is a disabled child of edit and so a grandchild
// of main.
struct TestWindows {
    HWND main = nullptr, owned = nullptr, edit = nullptr, button = nullptr;
    TestWindows() {
        HINSTANCE self = GetModuleHandleW(nullptr);
        main = CreateWindowExW(0, L"STATIC", L"Main \u00e9t\u00e9", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                               nullptr, nullptr, self, nullptr);
        // With WS_POPUP the parent argument names an owner, so the window stays top-level; without
        // WS_VISIBLE it also stays hidden, which the state test relies on.
        owned = CreateWindowExW(0, L"STATIC", L"Owned", WS_POPUP, 0, 0, 100, 100, main, nullptr, self, nullptr);
        edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, main,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(1001)), self, nullptr);
        button = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_DISABLED, 0, 30, 60, 20, edit,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(1)), self, nullptr);
    }
    // Destroying main takes its child windows and its owned popup with it, so the other three
    // handles need no call of their own.
    ~TestWindows() { DestroyWindow(main); }
};

TEST(Win32WindowList, TopWindowsDescendantsAndTheirTexts) {
    TestWindows w;
    ASSERT_TRUE(w.main && w.owned && w.edit && w.button);
    std::vector<WindowHandle> top = process_top_windows();
    EXPECT_TRUE(contains(top, w.main));
    EXPECT_TRUE(contains(top, w.owned)) << "an owned popup is a top-level window";
    EXPECT_FALSE(contains(top, w.edit));
    EXPECT_FALSE(contains(top, GetDesktopWindow())) << "only this process's windows";
    std::vector<WindowHandle> inside = window_descendants(handle_of(w.main));
    EXPECT_TRUE(contains(inside, w.edit));
    EXPECT_TRUE(contains(inside, w.button)) << "descendants reach below the children";
    EXPECT_EQ(window_class(handle_of(w.edit), 256), "Edit");
    // A limit of 3 leaves room for two characters and the NUL, hence "Ed".
    EXPECT_EQ(window_class(handle_of(w.edit), 3), "Ed") << "the buffer's NUL takes a character";
    EXPECT_EQ(window_title(handle_of(w.main), 256), "Main \xc3\xa9t\xc3\xa9");
    // The limit counts UTF-16 units, not bytes of the result: 7 leaves six units, "Main " and the
    // accented letter, which come back as seven bytes of UTF-8.
    EXPECT_EQ(window_title(handle_of(w.main), 7), "Main \xc3\xa9");
    EXPECT_TRUE(window_send_set_text(handle_of(w.edit), "C:\\Song \xc3\xa9.mp3"));
    EXPECT_EQ(window_send_get_text(handle_of(w.edit), 256), "C:\\Song \xc3\xa9.mp3");
    EXPECT_EQ(window_send_get_text(handle_of(w.edit), 5), "C:\\S");
}

TEST(Win32WindowList, OwnersParentsAndStates) {
    TestWindows w;
    EXPECT_EQ(window_owner(handle_of(w.owned)), handle_of(w.main));
    EXPECT_EQ(window_owner(handle_of(w.main)), 0u);
    EXPECT_EQ(window_parent(handle_of(w.button)), handle_of(w.edit));
    // The Win32 GetParent answers with the owner for a popup, so window_parent has to tell the two
    // relations apart.
    EXPECT_EQ(window_parent(handle_of(w.owned)), 0u) << "an owner is not a parent";
    EXPECT_EQ(window_parent(handle_of(w.main)), 0u);
    EXPECT_EQ(window_control_id(handle_of(w.edit)), 1001);
    EXPECT_TRUE(window_enabled(handle_of(w.edit)));
    EXPECT_FALSE(window_enabled(handle_of(w.button)));
    EXPECT_TRUE(window_visible(handle_of(w.main)));
    EXPECT_FALSE(window_visible(handle_of(w.owned)));
    SetFocus(w.edit);
    EXPECT_EQ(focused_window(), handle_of(w.edit));
}

TEST(Win32WindowList, PostedKeysArriveWithTheirScanCodes) {
    TestWindows w;
    EXPECT_EQ(virtual_key_scan_code(VIRTUAL_KEY_RETURN), 0x1Cu);
    EXPECT_EQ(virtual_key_scan_code(VIRTUAL_KEY_ESCAPE), 0x01u);
    // 0x15 is the place of Y on a US keyboard; a layout that swaps Y and Z puts it elsewhere.
    EXPECT_EQ(virtual_key_scan_code('Y'), 0x15u);
    // A key message's lParam holds the repeat count in its low 16 bits and the scan code from bit
    // 16 up: 1 and 0x1C give 0x1C0001.
    const int64_t lparam = 1 | (static_cast<int64_t>(virtual_key_scan_code(VIRTUAL_KEY_RETURN)) << 16);
    ASSERT_TRUE(window_post(handle_of(w.edit), WINDOW_MSG_KEYDOWN, VIRTUAL_KEY_RETURN, lparam));
    MSG m;
    // The message is taken straight from this thread's queue and not dispatched, so the edit
    // control does not act on the Return.
    ASSERT_TRUE(PeekMessageW(&m, w.edit, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE));
    EXPECT_EQ(m.wParam, VIRTUAL_KEY_RETURN);
    EXPECT_EQ(m.lParam, lparam);
    EXPECT_FALSE(window_post(0x7FFF0000u, WINDOW_MSG_KEYDOWN, VIRTUAL_KEY_RETURN, lparam)) << "no such window";
}

TEST(Win32WindowList, KeyPressReachesTheForegroundWindow) {
    TestWindows w;
    set_foreground_window(handle_of(w.main));
    bring_window_to_top(handle_of(w.main));
    SetFocus(w.edit);
    // Under an X server the activation arrives as a message of its own, later
    // on a loaded machine: it is waited for (at most 3 s) with the queue pumped.
    for (int i = 0; i < 300 && foreground_window() != handle_of(w.main); ++i) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(10);
    }
    // Injected input goes to whichever window is in front, so the test must stop here rather than
    // type a Y into another program.
    ASSERT_EQ(foreground_window(), handle_of(w.main));
    // Handling the activation messages can move the focus to main itself, so it is set again once
    // the wait is over.
    SetFocus(w.edit);
    EXPECT_EQ(send_key_press('Y'), 2u) << "both events inserted";
    bool down = false, up = false;
    // The key-up follows the key-down, so seeing it ends the wait; otherwise 300 rounds of 10 ms
    // give up after about 3 s.
    for (int i = 0; i < 300 && !up; ++i) {
        MSG m;
        while (PeekMessageW(&m, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
            down = down || (m.message == WM_KEYDOWN && m.wParam == 'Y');
            up = up || (m.message == WM_KEYUP && m.wParam == 'Y');
        }
        Sleep(10);
    }
    EXPECT_TRUE(down);
    EXPECT_TRUE(up);
}

}  // namespace
