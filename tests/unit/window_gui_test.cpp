/*
 * Calls the plugin's CLAP gui functions the way a host would, against a fake host that counts its
 * timer and fd registrations. GuiTest covers the answers that need no window: supported APIs,
 * sizes, resize hints and the offscreen snapshot. GuiWindowTest adds an X11 window embedded in the
 * root window, opened by create followed by set_parent, and checks what opening, reopening,
 * closing and timer ticks do to the host's counters and to ui_state(). Both of those are shared
 * process-wide, so each test starts from the fixture's SetUp and ends with destroy.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/instance_registry.h"
#include "core/status_store.h"
#include "platform/window.h"
#include "tests/unit/window_test_support.h"

namespace {

// A host that hands out one timer and watches one fd, and records both.
struct FakeHost {
    int timers_registered = 0;
    int timers_removed = 0;
    uint32_t period = 0;
    int fds_registered = 0;
    int fds_removed = 0;
};

// One static instance, because the callbacks below are plain function pointers and have no other
// place to keep their counts.
FakeHost& fake_host() {
    static FakeHost h;
    return h;
}

// The id is fixed at 7, so unreg_timer and the on_timer tests can tell the plugin's own timer from
// a foreign one.
bool reg_timer(const clap_host_t*, uint32_t period, clap_id* id) {
    fake_host().timers_registered++;
    fake_host().period = period;
    *id = 7;
    return true;
}
// The && stops on a foreign id, which is then refused and not counted: timers_removed grows only
// when the id handed out above comes back.
bool unreg_timer(const clap_host_t*, clap_id id) { return id == 7 && ++fake_host().timers_removed; }
// The pre-increment makes the first call return 1, which converts to true; a post-increment would
// refuse the first registration.
bool reg_fd(const clap_host_t*, int, clap_posix_fd_flags_t) { return ++fake_host().fds_registered; }
bool mod_fd(const clap_host_t*, int, clap_posix_fd_flags_t) { return true; }
bool unreg_fd(const clap_host_t*, int) { return ++fake_host().fds_removed; }

const clap_host_timer_support_t HOST_TIMERS = {reg_timer, unreg_timer};
const clap_host_posix_fd_support_t HOST_FDS = {reg_fd, mod_fd, unreg_fd};

// Ids are compared by content, as CLAP passes them as strings. An extension this host lacks gets
// nullptr.
const void* host_extension(const clap_host_t*, const char* id) {
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &HOST_FDS;
    return nullptr;
}

struct GuiTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        // The counters outlive a test, so without this reset the exact counts expected below would
        // depend on which tests ran before.
        fake_host() = FakeHost{};
        host.get_extension = host_extension;
        instance.host = &host;
        // The gui functions receive just the clap_plugin_t; plugin_data is the way from there back
        // to the instance.
        instance.plugin.plugin_data = &instance;
        // record_command becomes the command hook, which lets a test read in sent_commands() what
        // the window sent.
        gui = install_gui_hooks(record_command, nullptr);
        ASSERT_NE(gui, nullptr);
    }
    void TearDown() override {
        // Runs after every test, also when no window was opened or the test has already destroyed
        // it, so destroy has to accept both. It comes first, while the host and instance it may
        // call into still exist.
        gui->destroy(plugin());
        WindowTest::TearDown();
    }
    const clap_plugin_t* plugin() const { return &instance.plugin; }
    // The reason is passed in because a failure here reports this helper's line, not the caller's.
    void expect_size(uint32_t w, uint32_t h, const char* why) {
        uint32_t gw = 0, gh = 0;
        EXPECT_TRUE(gui->get_size(plugin(), &gw, &gh));
        EXPECT_EQ(gw, w) << why;
        EXPECT_EQ(gh, h) << why;
    }

    clap_host_t host{};
    PluginInstance instance;
    const clap_plugin_gui_t* gui = nullptr;
};

TEST_F(GuiTest, ApiIsEmbeddedX11Only) {
    struct Case {
        const char* api;
        bool floating;
        bool ok;
    };
    // Embedded x11 is the sole accepted pair. A null api has to be answered with false, not read
    // as a string.
    for (Case c : {Case{"x11", false, true}, Case{"x11", true, false}, Case{"win32", false, false},
                   Case{"wayland", false, false}, Case{nullptr, false, false}}) {
        // Building a std::string from a null pointer is undefined, so the null case gets a
        // printable name.
        std::string name = std::string(c.api ? c.api : "null") + (c.floating ? " floating" : "");
        EXPECT_EQ(gui->is_api_supported(plugin(), c.api, c.floating), c.ok) << name;
        EXPECT_EQ(gui->create(plugin(), c.api, c.floating), c.ok) << name;
    }
    const char* api = nullptr;
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // test.
    bool floating = true;
    EXPECT_TRUE(gui->get_preferred_api(plugin(), &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
}

// A set_parent that follows a refused create must leave nothing behind: no window and no timer at
// the host.
TEST_F(GuiTest, RefusedCreateMakesSetParentRefuse) {
    EXPECT_FALSE(gui->create(plugin(), "win32", false));
    clap_window_t parent{};
    parent.api = "win32";
    parent.x11 = 1;
    EXPECT_FALSE(gui->set_parent(plugin(), &parent));
    EXPECT_EQ(ui_state().window, nullptr);
    EXPECT_EQ(fake_host().timers_registered, 0);
}

TEST_F(GuiTest, SizeWithoutAWindow) {
    set_screen_dpi_for_tests(144);
    // The default size scales with the DPI: 144 / 96 = 1.5, so 900 x 580 becomes 1350 x 870.
    expect_size(1350, 870, "900 x 580 at 144 DPI");
    set_screen_dpi_for_tests(96);
    expect_size(900, 580, "96 DPI");
    // A zero counts as not set, for that side alone: the width becomes 1200 while the height stays
    // at 580.
    EXPECT_TRUE(gui->set_size(plugin(), 1200, 0));
    expect_size(1200, 580, "host width kept, height still the default");
    EXPECT_TRUE(gui->set_size(plugin(), 1200, 800));
    expect_size(1200, 800, "host size");
}

// The minimum is 640 x 420 at 96 DPI and scales with the screen: 960 x 630 at 144 and 800 x 525 at
// 120. Each side is raised on its own, so 500 x 500 at 96 DPI becomes 640 x 500, and a side above
// the minimum is kept.
TEST_F(GuiTest, AdjustSizeKeepsTheMinimumAtTheScreenScale) {
    struct Case {
        int32_t dpi;
        uint32_t w, h, want_w, want_h;
    };
    for (Case c : {Case{96, 500, 500, 640, 500}, Case{144, 500, 500, 960, 630}, Case{96, 1000, 300, 1000, 420},
                   Case{120, 100, 100, 800, 525}}) {
        set_screen_dpi_for_tests(c.dpi);
        uint32_t w = c.w, h = c.h;
        EXPECT_TRUE(gui->adjust_size(plugin(), &w, &h));
        EXPECT_EQ(w, c.want_w) << c.dpi;
        EXPECT_EQ(h, c.want_h) << c.dpi;
    }
}

TEST_F(GuiTest, FixedAnswers) {
    EXPECT_FALSE(gui->set_scale(plugin(), 2.0));
    EXPECT_TRUE(gui->can_resize(plugin()));
    clap_gui_resize_hints_t hints{};
    EXPECT_TRUE(gui->get_resize_hints(plugin(), &hints));
    EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically);
    EXPECT_FALSE(hints.preserve_aspect_ratio);
    // The hints start zeroed, so a 1 shows the ratio is filled in even though it is not to be
    // preserved.
    EXPECT_EQ(hints.aspect_ratio_width, 1u);
    EXPECT_FALSE(gui->set_transient(plugin(), nullptr));
    EXPECT_FALSE(gui->show(plugin())) << "no window";
    EXPECT_FALSE(gui->hide(plugin()));
}

TEST_F(GuiTest, WindowExtensionsAreAnsweredByTheWindow) {
    EXPECT_NE(window_extension(CLAP_EXT_TIMER_SUPPORT), nullptr);
    EXPECT_NE(window_extension(CLAP_EXT_POSIX_FD_SUPPORT), nullptr);
    EXPECT_NE(window_extension(PLIVETFL_EXT_WINDOW_SNAPSHOT), nullptr);
    EXPECT_EQ(window_extension("clap.params"), nullptr);
}

// No window is opened here, so the page is drawn without one. The written page also becomes the
// current page, and a path in a folder that does not exist makes write_png return false.
TEST_F(GuiTest, OffscreenSnapshotWritesThePage) {
    auto* snap = static_cast<const plivetfl_window_snapshot_t*>(window_extension(PLIVETFL_EXT_WINDOW_SNAPSHOT));
    std::string path = ::testing::TempDir() + "gui_test_snapshot.png";
    EXPECT_TRUE(snap->write_png(plugin(), PAGE_ACTIVITY, path.c_str()));
    EXPECT_EQ(ui_state().current_page, PAGE_ACTIVITY);
    EXPECT_FALSE(snap->write_png(plugin(), PAGE_HOME, "/nonexistent-folder/x.png"));
}

// The rest needs an X display (the window tests run them under Xvfb).
struct GuiWindowTest : GuiTest {
    void SetUp() override {
        // The base SetUp has to run before the skip: GoogleTest still calls TearDown for a skipped
        // test, and that calls through gui.
        GuiTest::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        display_parent = root_window_id();
        ASSERT_NE(display_parent, 0u);
    }
    // Opens in the order a host must use, create and then set_parent; the && leaves out set_parent
    // when create refuses.
    bool open_window() {
        clap_window_t parent{};
        parent.api = "x11";
        parent.x11 = display_parent;
        return gui->create(plugin(), "x11", false) && gui->set_parent(plugin(), &parent);
    }
    static uint64_t root_window_id();
    uint64_t display_parent = 0;
};

uint64_t GuiWindowTest::root_window_id() { return x11_root_window_for_tests(); }

TEST_F(GuiWindowTest, OpensAtTheHostSizeWithTheTimerAndCommands) {
    EXPECT_TRUE(gui->set_size(plugin(), 1200, 800));
    ASSERT_TRUE(open_window());
    ASSERT_NE(ui_state().window, nullptr);
    expect_size(1200, 800, "the size the host set before the window existed");
    EXPECT_EQ(fake_host().timers_registered, 1);
    EXPECT_EQ(fake_host().period, 100u);
    EXPECT_EQ(fake_host().fds_registered, 1);
    // Three commands are expected in this order, and more may follow them.
    ASSERT_GE(sent_commands().size(), 3u);
    EXPECT_EQ(sent_commands()[0], "{\"cmd\": \"rules\", \"quiet\": true, \"args\": {\"action\": \"status\"}}");
    EXPECT_EQ(sent_commands()[1], "{\"cmd\": \"genres\", \"quiet\": true, \"args\": {\"action\": \"status\"}}");
    EXPECT_EQ(sent_commands()[2], "{\"cmd\": \"separators\", \"quiet\": true, \"args\": {\"action\": \"status\"}}");
    EXPECT_TRUE(ui_state().follow_bottom["friendly"] && ui_state().follow_bottom["console"]);
    EXPECT_TRUE(gui->show(plugin()));

    EXPECT_TRUE(gui->set_size(plugin(), 700, 450));
    expect_size(700, 450, "a set_size moves the open window");

    // A second set_parent only re-parents.
    clap_window_t parent{};
    parent.api = "x11";
    parent.x11 = display_parent;
    // Comparing the pointers proves that the window is kept and not rebuilt; the timer count
    // staying at 1 shows that nothing is registered twice.
    PlatformWindow* first = ui_state().window;
    EXPECT_TRUE(gui->set_parent(plugin(), &parent));
    EXPECT_EQ(ui_state().window, first);
    EXPECT_EQ(fake_host().timers_registered, 1);
}

TEST_F(GuiWindowTest, ReopeningShowsTheSamePageWithAFreshState) {
    ASSERT_TRUE(open_window());
    // Three values with different fates: the page survives the close, while the filter and the
    // scroll offset must be back at their defaults.
    select_page(PAGE_CONSOLE);
    ui_state().console_filter = "abc";
    ui_state().scroll_offset["console"] = 40;
    gui->destroy(plugin());
    EXPECT_EQ(ui_state().window, nullptr);
    EXPECT_EQ(fake_host().timers_removed, 1);
    EXPECT_EQ(fake_host().fds_removed, 1);
    EXPECT_TRUE(ui_state().console_filter.empty());
    EXPECT_EQ(gui_values().command_hook, record_command) << "the hooks survive the close";

    ASSERT_TRUE(open_window());
    EXPECT_EQ(ui_state().current_page, PAGE_CONSOLE);
    EXPECT_TRUE(ui_state().console_filter.empty());
    EXPECT_EQ(ui_state().scroll_offset["console"], 0);
}

// A window belongs to the host pointer it was opened with. Closing for another host changes
// nothing, and a second close for the same host must not remove the timer again.
TEST_F(GuiWindowTest, AnInstanceDestroyedWithItsWindowOpenClosesTheWindow) {
    ASSERT_TRUE(open_window());
    clap_host_t other{};
    close_window_of_host(&other);
    EXPECT_NE(ui_state().window, nullptr) << "another instance's end leaves the window open";
    EXPECT_EQ(fake_host().timers_removed, 0);
    close_window_of_host(&host);
    EXPECT_EQ(ui_state().window, nullptr);
    EXPECT_EQ(fake_host().timers_removed, 1) << "the host keeps no timer of the instance";
    EXPECT_EQ(fake_host().fds_removed, 1);
    close_window_of_host(&host);
    EXPECT_EQ(fake_host().timers_removed, 1) << "closed once";
    ASSERT_TRUE(open_window()) << "the next instance opens the window again";
    // The count is 2 because the reopened window registers a timer of its own.
    EXPECT_EQ(fake_host().timers_registered, 2);
}

TEST_F(GuiWindowTest, TimerPaintsTheWindow) {
    ASSERT_TRUE(open_window());
    auto* timer = static_cast<const clap_plugin_timer_support_t*>(window_extension(CLAP_EXT_TIMER_SUPPORT));
    timer->on_timer(plugin(), 7);
    EXPECT_FALSE(ui_state().regions.empty()) << "the new window is painted by the pump";
    status_set("activity", "1\t1\tsomething new");
    // Emptying the regions turns them into a paint detector: they fill again only if the next tick
    // paints.
    ui_state().regions.clear();
    // Moves the test clock ahead instead of waiting.
    test_now() += 1000;
    timer->on_timer(plugin(), 7);
    EXPECT_FALSE(ui_state().regions.empty()) << "a panel change is painted by the tick";
    EXPECT_FALSE(ui_state().dirty);
    status_set("activity", "1\t1\tsomething newer");
    ui_state().regions.clear();
    test_now() += 1000;
    // A change is pending and the clock has moved on, just as in the tick that painted, so the id
    // 8 alone holds the paint back.
    timer->on_timer(plugin(), 8);
    EXPECT_TRUE(ui_state().regions.empty()) << "another timer's id is not ours";
}

}  // namespace
