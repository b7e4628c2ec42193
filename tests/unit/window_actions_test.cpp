// The action dispatcher: each action's exact command lines and boxes, with
// scripted answers, and the lines' JSON checked by Python's own parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "core/status_store.h"
#include "platform/dialogs.h"
#include "tests/unit/window_test_support.h"
#include "window/actions.h"
#include "window/console.h"

namespace {

// The table test also calls SetUp by hand before each row, so it must undo whatever a row can
// change: recorded boxes and dialogs, scripted answers and status rows here, the rest in
// WindowTest::SetUp.
struct ActionsTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        recorded_message_boxes().clear();
        recorded_file_dialogs().clear();
        // Empty scripts drop answers that an earlier test or row left unused, which would
        // otherwise answer the wrong box.
        script_message_box_answers({});
        script_file_dialog_answers({});
        // Removes the job and component rows that some table rows install, so that "remove falls
        // back to the id" really finds no title.
        status_set("separators", "");
        // TMPDIR must be set, since the result goes straight into a std::string.
        dir = std::getenv("TMPDIR");
    }
    // The temporary stream closes at the end of its statement, so the file is on disk before the
    // returned path is used as a dialog answer.
    std::string write_file(const std::string& name) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "x";
        return path;
    }
    std::string dir;
};

// The title, buttons, icon and default button must match exactly, the text only from its start, so
// the long explanations can change without touching the table. In the table the warning boxes have
// button 2 as default and the question boxes button 1.
struct Box {
    const char* title;
    const char* text_start;
    MessageButtons buttons;
    MessageIcon icon;
    int default_button;
};

// One action with everything it may do. Empty lines or boxes are expectations too: the action must
// then send nothing or ask nothing.
struct Case {
    const char* name;
    // Runs after the reset and before the action, to change UI state or status rows; null leaves
    // the defaults, under which synth_source is "serum", stems are "stems6", and drums and
    // transcribe are true.
    std::function<void(ActionsTest&)> setup;
    // Parts are split by colons, but ids may contain colons themselves.
    // "rules:sel:extension:my:ext" takes the kind up to the next colon and keeps "my:ext" as the
    // id. "rules:toggle:core:a:b:0" takes the scope from the front and the flag from the end,
    // leaving "a:b" as the rule; flag 1 enables and 0 disables.
    std::string action;
    // On the build and similar boxes yes and no both go ahead and differ only in save_first, while
    // cancel sends nothing. On import, no means merge.
    std::vector<MessageAnswer> answers;
    // Dialog answers: "@name" is a file made in the test folder, "!name" a path there left unmade.
    std::vector<std::string> paths;
    // Compared as exact text, so spacing and the order of the JSON members count as well as the
    // values.
    std::vector<std::string> lines;  // "@" in a line stands for the test folder
    std::vector<Box> boxes;
};

// The quiet status request that follows the job verbs and the component install, even for an
// unknown verb such as "zap". It is not sent when the box is cancelled or when the job action has
// no id.
const std::string STATUS = R"({"cmd": "separators", "quiet": true, "args": {"action": "status"}})";
const MessageButtons OKC = MessageButtons::ok_cancel;
const MessageButtons YNC = MessageButtons::yes_no_cancel;
const MessageIcon Q = MessageIcon::question;
const MessageIcon W = MessageIcon::warning;

// The search goes on behind the inserted folder. Starting again at the same place would loop
// forever if the folder's own path contained "@". With dir "/tmp/t", "@/song.mp3" becomes
// "/tmp/t/song.mp3".
std::string with_folder(std::string text, const std::string& dir) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) text.replace(at, 1, dir);
    return text;
}

TEST_F(ActionsTest, EachActionSendsItsLinesAndAsksItsBoxes) {
    // Two rows share the id j1. The remove box must name the later one, "My Song (2)", while retry
    // sends a single reference because only the first row has a path in its ninth field.
    auto job_row = [](ActionsTest&) {
        status_set("separators", "job\tj1\tMy Song\tdone\t\t\t\t\t/music/a.mp3\njob\tj1\tMy Song (2)\tdone\t\t\t\t\t\n");
    };
    // The name in the third field and the size in the seventh both turn up in the install box:
    // "Stem separator (2.1 GB)".
    auto component_row = [](ActionsTest&) {
        status_set("separators", "component\tdemucs\tStem separator\tmissing\t\t\t2.1 GB\n");
    };
    // Some rows depend on the picked file. A stem such as vocals.WAV sends its folder as
    // stem_pack, a zip sends itself, and the extension's case does not matter. Export adds ".json"
    // to a name without an extension. Import checks that the file exists before it asks, so the
    // scripted yes for gone.json is never used.
    const Case cases[] = {
        {"build yes with stem", [](ActionsTest&) { ui_state().synth_source = "stem"; }, "job:build:J", {MessageAnswer::yes}, {},
         {R"({"cmd": "separators", "args": {"action": "build", "job": "J", "save_first": true, "synth_source": "stem"}})", STATUS},
         {{"Recreate in FL", "Recreate this track?\n\nA saved project", YNC, Q, 1}}},
        {"build no", nullptr, "job:build:J", {MessageAnswer::no}, {},
         {R"({"cmd": "separators", "args": {"action": "build", "job": "J", "save_first": false, "synth_source": "serum"}})", STATUS},
         {{"Recreate in FL", "Recreate this track?", YNC, Q, 1}}},
        {"build cancelled", nullptr, "job:build:J", {MessageAnswer::cancel}, {}, {}, {{"Recreate in FL", "Recreate", YNC, Q, 1}}},
        {"similar", nullptr, "job:similar:J", {MessageAnswer::no}, {},
         {R"({"cmd": "separators", "args": {"action": "similar", "job": "J", "save_first": false}})", STATUS},
         {{"Make similar", "Make a new track in the style of this one?", YNC, Q, 1}}},
        {"remove falls back to the id", nullptr, "job:remove:abc", {MessageAnswer::ok}, {},
         {R"({"cmd": "separators", "args": {"action": "delete", "job": "abc", "confirmed": true}})", STATUS},
         {{"PlivetFL MCP Bridge", "Remove \"abc\" from the Reference list?\n\nIts stems, MIDI files and recipe move to PlivetFL\\cache\\removed", OKC, W, 2}}},
        {"remove names the last row", job_row, "job:remove:j1", {MessageAnswer::cancel}, {}, {},
         {{"PlivetFL MCP Bridge", "Remove \"My Song (2)\" from", OKC, W, 2}}},
        {"retry resends rows with a path", job_row, "job:retry:j1", {}, {},
         {R"({"cmd": "separators", "args": {"action": "reference", "path": "/music/a.mp3", "stems": "stems6", "drums": true, "transcribe": true}})", STATUS}, {}},
        {"match cancelled", nullptr, "job:match:J", {MessageAnswer::cancel}, {}, {}, {{"Match the mix", "Match the mix to the original?", OKC, Q, 1}}},
        {"other verbs", nullptr, "job:stop:J", {}, {}, {R"({"cmd": "separators", "args": {"action": "build_cancel"}})", STATUS}, {}},
        {"unknown verb still asks for status", nullptr, "job:zap:J", {}, {}, {STATUS}, {}},
        {"job without its id", nullptr, "job:cancel", {}, {}, {}, {}},
        {"reference file", [](ActionsTest&) { ui_state().six_stems = false; ui_state().drum_split = false; }, "ref:load", {}, {"@song.mp3"},
         {R"({"cmd": "separators", "args": {"action": "reference", "path": "@/song.mp3", "stems": "stems4", "drums": false, "transcribe": true}})"}, {}},
        {"reference cancelled", nullptr, "ref:load", {}, {""}, {}, {}},
        {"stems folder from a stem", nullptr, "ref:stems", {}, {"@vocals.WAV"},
         {R"({"cmd": "separators", "args": {"action": "reference", "stem_pack": "@", "drums": true, "transcribe": true}})"}, {}},
        {"stems zip as itself", nullptr, "ref:stems", {}, {"@song.ZIP"},
         {R"({"cmd": "separators", "args": {"action": "reference", "stem_pack": "@/song.ZIP", "drums": true, "transcribe": true}})"}, {}},
        {"reconnect", nullptr, "home:reconnect", {}, {}, {R"({"cmd": "ping", "args": {}})"}, {}},
        {"genre use without a genre", nullptr, "gen:use", {}, {}, {R"({"cmd": "genres", "args": {"action": "use", "id": "auto"}})"}, {}},
        {"genre select", nullptr, "gen:sel:trap", {}, {}, {R"({"cmd": "genres", "quiet": true, "args": {"action": "detail", "id": "trap"}})"}, {}},
        {"genre reset", [](ActionsTest&) { ui_state().genre_id = "trap"; }, "gmenu:reset", {MessageAnswer::ok}, {},
         {R"({"cmd": "genres", "args": {"action": "reset", "id": "trap"}})"}, {{"PlivetFL MCP Bridge", "Remove your file of this genre?", OKC, Q, 1}}},
        {"genre folder", nullptr, "gmenu:folder", {}, {}, {R"({"cmd": "genres", "args": {"action": "folder"}})"}, {}},
        {"rules selection kind only", nullptr, "rules:sel:scope", {}, {},
         {R"({"cmd": "rules", "quiet": true, "args": {"action": "detail", "kind": "scope", "id": ""}})"}, {}},
        {"rules selection id with colons", nullptr, "rules:sel:extension:my:ext", {}, {},
         {R"({"cmd": "rules", "quiet": true, "args": {"action": "detail", "kind": "extension", "id": "my:ext"}})"}, {}},
        {"toggle on", nullptr, "rules:toggle:core:r1:1", {}, {},
         {R"({"cmd": "rules", "args": {"action": "enable", "scope": "core", "rule_id": "r1"}})"}, {}},
        {"toggle needs two colons", nullptr, "rules:toggle:core:r1", {}, {}, {}, {}},
        {"toggle keeps inner colons", nullptr, "rules:toggle:core:a:b:0", {}, {},
         {R"({"cmd": "rules", "args": {"action": "disable", "scope": "core", "rule_id": "a:b"}})"}, {}},
        {"rules use", nullptr, "rules:use", {}, {}, {R"({"cmd": "rules", "args": {"action": "use", "kind": "scope", "id": "core"}})"}, {}},
        {"import merge", nullptr, "menu:import", {MessageAnswer::no}, {"@mine.json"},
         {R"({"cmd": "rules", "args": {"action": "import", "kind": "scope", "id": "core", "path": "@/mine.json", "mode": "merge"}})"},
         {{"PlivetFL MCP Bridge", "Replace what you have with the file?\n\nYes = replace", YNC, Q, 1}}},
        {"import of a missing file asks nothing", nullptr, "menu:import", {MessageAnswer::yes}, {"!gone.json"}, {}, {}},
        {"export", nullptr, "menu:export", {}, {"@out"},
         {R"({"cmd": "rules", "args": {"action": "export", "kind": "scope", "id": "core", "path": "@/out.json"}})"}, {}},
        {"reset cancelled", nullptr, "menu:reset", {MessageAnswer::cancel}, {}, {},
         {{"PlivetFL MCP Bridge", "Remove your own changes here and go back to the defaults?", OKC, Q, 1}}},
        {"install names the component", component_row, "comp:install:demucs", {MessageAnswer::ok}, {},
         {R"({"cmd": "separators", "args": {"action": "install", "component": "demucs"}})", STATUS},
         {{"PlivetFL MCP Bridge", "Download and install the Stem separator (2.1 GB)?", OKC, Q, 1}}},
        {"components folder", nullptr, "comp:folder", {}, {}, {R"({"cmd": "separators", "args": {"action": "open"}})"}, {}},
        {"console pause sends nothing", nullptr, "con:pause", {}, {}, {}, {}},
        {"nav to a page that is no number", nullptr, "nav:x", {}, {}, {}, {}},
        {"nav to 9", nullptr, "nav:9", {}, {}, {}, {}},
        {"the pill", nullptr, "pill", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // GoogleTest runs SetUp once per test, not per row. Without this call the sent lines and
        // UI state of one row would leak into the next, and the comparison below takes all of
        // sent_commands.
        SetUp();
        // Calling an empty std::function would throw, and most rows have no setup.
        if (c.setup) c.setup(*this);
        std::vector<std::string> paths;
        // An entry without a mark goes through unchanged; the empty string stands for a cancelled
        // dialog. "@out" creates a file called "out", yet export asks nothing because its target
        // is out.json.
        for (const std::string& p : c.paths)
            paths.push_back(p.starts_with("@") ? write_file(p.substr(1)) : p.starts_with("!") ? dir + "/" + p.substr(1) : p);
        script_message_box_answers(c.answers);
        script_file_dialog_answers(paths);
        dispatch_action(c.action);
        std::vector<std::string> want;
        for (const std::string& l : c.lines) want.push_back(with_folder(l, dir));
        // The whole list is compared, so a missing, extra or reordered command fails the row.
        EXPECT_EQ(sent_commands(), want) << c.name;
        const auto& boxes = recorded_message_boxes();
        // The loop below indexes c.boxes by the recorded count, so the counts must agree first. A
        // mismatch ends the test and the remaining rows do not run.
        ASSERT_EQ(boxes.size(), c.boxes.size()) << c.name;
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].title, c.boxes[i].title) << c.name;
            EXPECT_TRUE(boxes[i].text.starts_with(c.boxes[i].text_start)) << c.name << ": " << boxes[i].text;
            EXPECT_EQ(boxes[i].buttons, c.boxes[i].buttons) << c.name;
            EXPECT_EQ(boxes[i].icon, c.boxes[i].icon) << c.name;
            EXPECT_EQ(boxes[i].default_button, c.boxes[i].default_button) << c.name;
        }
    }
}

// The cancelled build comes first, because the watch would already be armed after the answered
// one. Arming stores the stamp of the error row present at that moment: the first tab field, "s1".
TEST_F(ActionsTest, BuildArmsTheWatchOnlyWhenAnswered) {
    status_set("separators_error", "s1\tbuild\told");
    script_message_box_answers({MessageAnswer::cancel});
    dispatch_action("job:build:J");
    EXPECT_FALSE(ui_state().watch_armed);
    script_message_box_answers({MessageAnswer::yes});
    dispatch_action("job:build:J");
    EXPECT_TRUE(ui_state().watch_armed);
    EXPECT_EQ(ui_state().watch_stamp, "s1");
}

// No dialog answers are scripted, so each action opens its dialog and then stops. That lets the
// test look at the dialog's settings alone.
TEST_F(ActionsTest, DialogsGetTheirTitlesFiltersAndExtensions) {
    struct Case {
        const char* action;
        bool save;
        const char* title;
        const char* pattern;
        const char* extension;
    };
    const Case cases[] = {
        {"ref:load", false, "Load a reference track", "*.mp3;*.wav;*.flac;*.ogg;*.aif;*.aiff", "mp3"},
        {"ref:stems", false, "Load stems: a .zip, or any stem in the stems folder", "*.zip;*.wav;*.mp3;*.flac;*.ogg;*.aif;*.aiff", "zip"},
        {"menu:import", false, "Import rules or a profile", "*.json", "json"},
        {"menu:export", true, "Export rules or the profile", "*.json", "json"},
    };
    for (const Case& c : cases) {
        // Cleared for each row so that entry 0 is the dialog of this action.
        recorded_file_dialogs().clear();
        dispatch_action(c.action);
        ASSERT_EQ(recorded_file_dialogs().size(), 1u) << c.action;
        const FileDialogCall& d = recorded_file_dialogs()[0];
        EXPECT_EQ(d.save, c.save) << c.action;
        EXPECT_EQ(d.title, c.title) << c.action;
        EXPECT_EQ(d.filter.pattern, c.pattern) << c.action;
        EXPECT_EQ(d.default_extension, c.extension) << c.action;
    }
    // Nothing clears the sent commands inside the loop, so this one check covers all four actions.
    EXPECT_TRUE(sent_commands().empty());
}

TEST_F(ActionsTest, SavingOverAFileTakesTheOverwriteAnswer) {
    // The box appears only because the target already exists. The name ends in .json, so export
    // uses the path as it is.
    std::string path = write_file("old.json");
    // Both answers run against the same file; the lists are cleared each time so that the counts
    // belong to one answer. No must send nothing, yes exactly one export.
    for (MessageAnswer a : {MessageAnswer::no, MessageAnswer::yes}) {
        sent_commands().clear();
        recorded_message_boxes().clear();
        script_file_dialog_answers({path});
        script_message_box_answers({a});
        dispatch_action("menu:export");
        ASSERT_EQ(recorded_message_boxes().size(), 1u);
        EXPECT_EQ(recorded_message_boxes()[0].default_button, 2);
        EXPECT_EQ(sent_commands().size(), a == MessageAnswer::yes ? 1u : 0u);
    }
    // A path in a folder that does not exist is never answered.
    sent_commands().clear();
    script_file_dialog_answers({dir + "/no/such/folder/x.json"});
    dispatch_action("menu:export");
    EXPECT_TRUE(sent_commands().empty());
}

// The steps share one UiState and build on each other, so their order matters, above all for the
// toggles.
TEST_F(ActionsTest, PageAndViewStateFollowTheTable) {
    UiState& s = ui_state();
    dispatch_action("nav:x");
    EXPECT_EQ(s.current_page, PAGE_HOME);
    // The number is taken as it stands, and changing page sends no command.
    dispatch_action("nav:9");
    EXPECT_EQ(s.current_page, 9);
    EXPECT_TRUE(sent_commands().empty());
    // A mark of 0 means not paused, so pausing a console with no lines must store 1. The second
    // press sets it back to 0.
    dispatch_action("con:pause");
    EXPECT_EQ(s.console_pause_mark, 1u);
    dispatch_action("con:pause");
    EXPECT_EQ(s.console_pause_mark, 0u);
    dispatch_action("home:details");
    EXPECT_TRUE(s.home_details_open);
    dispatch_action("ref:synth");
    EXPECT_EQ(s.synth_source, "stem");
    // The first press went from "serum" to "stem". Two more lead back to "serum", so the cycle has
    // three values; with only two, the third press would give "stem" again.
    dispatch_action("ref:synth");
    dispatch_action("ref:synth");
    EXPECT_EQ(s.synth_source, "serum");
    // "other" lands on the transcribe switch, which starts on and is flipped off.
    dispatch_action("ref:opt:other");
    EXPECT_FALSE(s.transcribe);
    // The menu is opened and the list scrolled first, otherwise the checks would hold without the
    // action doing anything. An empty genre id still closes the menu and scrolls to the top.
    s.genre_menu_open = true;
    s.scroll_offset["genre"] = 40;
    dispatch_action("gen:sel:");
    EXPECT_FALSE(s.genre_menu_open);
    EXPECT_EQ(s.scroll_offset["genre"], 0);
    s.follow_bottom["friendly"] = false;
    dispatch_action("act:jump:friendly");
    EXPECT_TRUE(s.follow_bottom["friendly"]);
}

TEST_F(ActionsTest, ConsoleSelectionClearAndLevels) {
    UiState& s = ui_state();
    // The lines get sequence numbers 1 to 5, and the number in "con:line:2" is such a sequence
    // number.
    for (int i = 0; i < 5; ++i) console_append(s.console, "line " + std::to_string(i));
    // Focus is put in the filter box to show that clicking a line takes it away.
    s.focused_action = "con:filter";
    dispatch_action("con:line:2");
    EXPECT_EQ(s.console_sel_anchor, 2u);
    EXPECT_EQ(s.console_sel_end, 2u);
    EXPECT_EQ(s.focused_action, "");
    // With shift held, a click moves only the end of the selection, here from 2 to 4.
    s.shift_down = true;
    dispatch_action("con:line:4");
    EXPECT_EQ(s.console_sel_end, 4u);
    s.shift_down = false;
    dispatch_action("con:line:4");
    dispatch_action("con:line:4");
    EXPECT_EQ(s.console_sel_anchor, 0u);
    dispatch_action("con:clear");
    // Clearing only remembers the newest sequence number, 5; lines up to it are hidden.
    EXPECT_EQ(s.console_clear_mark, 5u);
    EXPECT_TRUE(s.follow_bottom["console"]);
    dispatch_action("con:lvl:err");
    EXPECT_TRUE(s.console_errors_only);
    dispatch_action("con:filter");
    EXPECT_EQ(s.focused_action, "con:filter");
}

// Python's json reads every line, and its members come in the order written.
TEST_F(ActionsTest, LinesWithAwkwardTextsAreJsonInOrder) {
    // Holds a quote, a backslash, a real tab, an accented letter, a Chinese character and a symbol
    // that takes four UTF-8 bytes. Python's parser rejects an unescaped tab inside a string. The
    // text has no colon, which would end the scope early in the toggle below, and no slash, since
    // it also becomes a file name.
    std::string odd = "a\"b\\c\td é 漢 \U0001F3B5";
    ui_state().genre_id = odd;
    dispatch_action("gen:edit");
    ui_state().rules_kind = "set";
    ui_state().rules_id = odd;
    dispatch_action("rules:use");
    dispatch_action("rules:toggle:" + odd + ":r\"1:0");
    script_message_box_answers({MessageAnswer::ok});
    dispatch_action("job:remove:" + odd);
    script_file_dialog_answers({write_file(odd + ".mp3")});
    dispatch_action("ref:load");
    // Five actions give six lines, because the removal is followed by the status request.
    ASSERT_EQ(sent_commands().size(), 6u);
    std::string lines_path = dir + "/lines.txt";
    {
        // The inner block closes the stream, so everything is written out before Python opens the
        // file.
        std::ofstream out(lines_path);
        for (const std::string& l : sent_commands()) out << l << "\n";
    }
    // object_pairs_hook keeps each object as a list of pairs, which makes the order of members
    // visible. Only string values are printed, so confirmed, drums and transcribe show up as keys
    // alone. The unicode_escape step turns tabs and other special characters into plain ASCII,
    // keeping one output line per command.
    std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    pairs = json.loads(line, object_pairs_hook=lambda p: p)\n"
        "    keys = [k for k, _ in pairs]\n"
        "    args = dict(pairs)['args']\n"
        "    print(','.join(keys) + '|' + ','.join(k for k, _ in args) + '|' + "
        "'|'.join(v for _, v in args if isinstance(v, str)).encode('unicode_escape').decode())\n";
    std::string script_path = dir + "/check.py";
    std::ofstream(script_path) << script;
    // The awkward text reaches Python through lines.txt and not through the shell, so it needs no
    // quoting here.
    std::FILE* p = popen(("/usr/bin/python3 " + script_path + " " + lines_path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose waits for the script and returns its exit status, which is not 0 if any line failed
    // to parse.
    ASSERT_EQ(pclose(p), 0) << out;
    // What unicode_escape makes of the text: the backslash is doubled, the tab becomes \t, é
    // becomes \xe9, and the quote stays as it is.
    std::string odd_escaped = "a\"b\\\\c\\td \\xe9 \\u6f22 \\U0001f3b5";
    std::string want = "cmd,args|action,id|open|" + odd_escaped + "\n" +
                       "cmd,args|action,kind,id|use|set|" + odd_escaped + "\n" +
                       "cmd,args|action,scope,rule_id|disable|" + odd_escaped + "|r\"1\n" +
                       "cmd,args|action,job,confirmed|delete|" + odd_escaped + "\n" +
                       "cmd,quiet,args|action|status\n" +
                       "cmd,args|action,path,stems,drums,transcribe|reference|" + dir + "/" + odd_escaped +
                       ".mp3|stems6\n";
    EXPECT_EQ(out, want);
}

}  // namespace
