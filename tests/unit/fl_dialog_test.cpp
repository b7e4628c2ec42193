// FL's modal windows found among the process's windows, read and answered by
// one key, over the development host's window records.
#include <gtest/gtest.h>

#include "devhost/engine/sim_windows.h"
#include "engine/fl_dialog.h"
#include "engine/fl_windows.h"
#include "engine_test_support.h"

namespace {

constexpr uint32_t KEYDOWN = 0x0100, KEYUP = 0x0101, CHAR = 0x0102;

// While an instance lives, the main window is disabled and owns the box, which is the state
// find_modal_window looks for. The destructor undoes this, so a test can make a new Question for
// each case and start from the same desktop.
struct Question {
    uint64_t box = 0, yes = 0;
    Question(const std::string& title = "FL Studio") {
        use_private_temp_folder();
        uint64_t main = sim_main_window();
        sim_window_set_enabled(main, false);
        // The third field is the parent and the fourth the owner. The box has an owner and no
        // parent, while its texts and buttons have the box as parent.
        box = sim_window_create({"#32770", title, 0, main, 0, true, true, true});
        // This empty text must leave no trace: the expected strings below have no blank part
        // between the title and "Save changes?".
        sim_window_create({"Static", "", box, 0, 0xFFFF, true, true, true});
        sim_window_create({"Static", "Save changes?", box, 0, 0xFFFF, true, true, true});
        yes = sim_window_create({"Button", "&Yes", box, 0, 6, true, true, true});
        sim_window_create({"Button", "&No", box, 0, 7, true, true, true});
        // With the focus on a button and not on the box, the two delivery routes end at different
        // windows and can be told apart.
        sim_window_set_focus(yes);
        // The log is emptied last, so whatever the setup put there can't show up in sent().
        sim_clear_message_log();
    }
    ~Question() {
        sim_window_destroy(box);
        sim_window_set_enabled(sim_main_window(), true);
        sim_set_application_active(true);
    }
};

// Holds the parts of a logged message that the tests compare. The defaulted operator== lets one
// EXPECT_EQ check the number, order and content of a whole sequence.
struct Sent {
    uint64_t window;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    bool input;
    bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const SimMessage& m : sim_message_log()) out.push_back({m.window, m.message, m.wparam, m.lparam, m.input});
    return out;
}

TEST(FlDialog, KeysGoAsInputWhileForegroundElseAsMessages) {
    struct Case {
        const char* key;
        bool active;
        uint16_t vk;
        bool with_char;
        // The key's scan code, which lands in lparam from bit 16 upwards.
        int64_t scan;
    };
    const Case cases[] = {
        {"yes", true, 'Y', true, 0x15},   {"yes", false, 'Y', true, 0x15},  {"no", false, 'N', true, 0x31},
        {"ok", false, 0x0D, false, 0x1C}, {"enter", true, 0x0D, false, 0x1C}, {"escape", false, 0x1B, false, 0x01},
        {"cancel", true, 0x1B, false, 0x01},
    };
    for (const Case& c : cases) {
        Question q;
        sim_set_application_active(c.active);
        std::string texts;
        uint64_t mark = log_mark();
        ASSERT_TRUE(fl_dialog(c.key, texts)) << c.key;
        EXPECT_EQ(texts, "FL Studio | Save changes? | &Yes | &No") << c.key;
        uint64_t to = c.active ? q.yes : q.box;  // input reaches the focus; messages go to the window
        // The low bit of lparam is the repeat count of 1. For 'Y', 0x15 << 16 | 1 gives
        // 0x00150001.
        std::vector<Sent> expected = {{to, KEYDOWN, c.vk, c.scan << 16 | 1, c.active}};
        // The character message stands between key down and key up and carries the lower-case
        // letter: 'Y' becomes 'y'. Enter and Escape have none.
        if (c.with_char) expected.push_back({to, CHAR, static_cast<uint64_t>(c.vk - 'A' + 'a'), c.scan << 16 | 1, c.active});
        // Key up also sets bits 30 and 31, the previous state and the transition. The value stays
        // positive in 64 bits, because 0xC0000000 is an unsigned constant and isn't sign-extended.
        expected.push_back({to, KEYUP, c.vk, (c.scan << 16 | 1) | 0xC0000000, c.active});
        EXPECT_EQ(sent(), expected) << c.key << (c.active ? " foreground" : " in the background");
        EXPECT_EQ(logged_since(mark, "dialog 'FL Studio | Save changes? | &Yes | &No' <- " + std::string(c.key)).size(), 1u);
    }
    Question q;
    sim_set_application_active(false);
    std::string texts;
    ASSERT_TRUE(fl_dialog("yes", texts));
    // The same values as literals, so a mistake in the shifts above can't hide itself. A letter
    // key makes three messages: 0 is key down, 1 the character and 2 key up.
    EXPECT_EQ(sent()[0].lparam, 0x00150001);
    EXPECT_EQ(sent()[2].lparam, 0xC0150001);
}

TEST(FlDialog, OtherKeysReadTheTextsAndSendNothing) {
    // Key names match by exact case, so "OK" and "Yes" count as unknown although "ok" and "yes"
    // are answered. The result is still true, since it tells that a modal window was found and not
    // that a key was sent.
    for (const char* key : {"", "OK", "Yes", "y", "space"}) {
        Question q("");
        std::string texts;
        uint64_t mark = log_mark();
        ASSERT_TRUE(fl_dialog(key, texts)) << key;
        EXPECT_EQ(texts, "Save changes? | &Yes | &No") << key;  // the window has no title
        EXPECT_TRUE(sent().empty()) << key;
        EXPECT_TRUE(logged_since(mark, "dialog '").empty()) << key;
        EXPECT_EQ(find_modal_window(), "(a window without a title)");
    }
}

TEST(FlDialog, OnlyAWindowWhoseOwnerIsDisabledIsModal) {
    use_private_temp_folder();
    uint64_t main = sim_main_window();
    struct Case {
        const char* name;
        uint64_t owner;
        bool owner_enabled, visible, enabled;
        bool modal;
    };
    const Case cases[] = {
        {"owner disabled", main, false, true, true, true},
        {"owner enabled", main, true, true, true, false},
        {"no owner", 0, false, true, true, false},
        {"hidden", main, false, false, true, false},
        {"itself disabled", main, false, true, false, false},
    };
    // The first case is modal and the others each break one condition: a disabled owner, an owner
    // at all, being visible, being enabled.
    for (const Case& c : cases) {
        sim_window_set_enabled(main, c.owner_enabled);
        uint64_t w = sim_window_create({"TMsgForm", "Plugin error", 0, c.owner, 0, c.visible, c.enabled, true});
        std::string texts;
        EXPECT_EQ(fl_dialog("", texts), c.modal) << c.name;
        EXPECT_EQ(find_modal_window(), c.modal ? "Plugin error" : "") << c.name;
        // The window has to go before the next case, or a modal one left over would be found
        // again.
        sim_window_destroy(w);
    }
    sim_window_set_enabled(main, true);
}

}  // namespace
