// dispatch_action: every action string of every page, in the order they are
// matched, with the confirmations and file choices they ask for first.
#include "window/actions.h"

#include <algorithm>
#include <cstdlib>

#include "core/json_text.h"
#include "core/log.h"
#include "platform/dialogs.h"
#include "window/bridge_commands.h"
#include "window/console.h"
#include "window/home_activity.h"
#include "window/input.h"
#include "window/panel_reading.h"
#include "window/text_units.h"
#include "window/ui_paint.h"
#include "window/ui_state.h"

namespace {

const char* BOX_TITLE = "PlivetFL MCP Bridge";

const FileFilter AUDIO_FILTER{"Audio (*.mp3;*.wav;*.flac;*.ogg;*.aif;*.aiff)", "*.mp3;*.wav;*.flac;*.ogg;*.aif;*.aiff"};
const FileFilter STEM_FILTER{"Stem pack (*.zip or a stem: *.wav;*.mp3;*.flac;*.ogg;*.aif;*.aiff)",
                             "*.zip;*.wav;*.mp3;*.flac;*.ogg;*.aif;*.aiff"};
const FileFilter RULES_FILTER{"PlivetFL rules or profile (*.json)", "*.json"};

// The answers named at the end are bound to job_verb, which sends save_first as true for Yes and
// false for No; SIMILAR_TEXT follows the same scheme.
const char* BUILD_TEXT =
    "Recreate this track?\n\nA saved project: PlivetFL makes a copy next to it, opens the copy, empties it and builds "
    "the song there with your own samples and Serum 2. Your own project file is not changed.\nA new, never saved "
    "project: PlivetFL builds the song right in it (save it afterwards).\n\nSave your current project first?\n\nYes = "
    "save it, then recreate\nNo = don't save (FL asks about unsaved changes)";
const char* SIMILAR_TEXT =
    "Make a new track in the style of this one?\n\nPlivetFL writes a NEW song with the reference's tempo, key, groove, "
    "structure and sounds: new chords, hook, bass and drum variations, no vocals, checked so it is not a copy. Like "
    "Recreate it is built in a new project (a saved project of yours is not changed).\n\nSave your current project "
    "first?\n\nYes = save it, then build\nNo = don't save (FL asks about unsaved changes)";
const char* MATCH_TEXT =
    "Match the mix to the original?\n\nPlivetFL sets the faders of the recreated parts, high-passes kick and bass if "
    "they rumble and puts a limiter on the master like the original, then plays the song once more to check it. You "
    "can undo it.";
// Starts with the closing quote of the track name, which job_verb opens before joining the two
// parts.
const char* REMOVE_TAIL =
    "\" from the Reference list?\n\nIts stems, MIDI files and recipe move to PlivetFL\\cache\\removed (move the "
    "folder back to cache\\separations to get the track back). Projects recreated by this version keep their own copy "
    "of the audio; older ones may still use files from this track.";
const char* GENRE_RESET_TEXT =
    "Remove your file of this genre?\n\nAn edited built-in genre goes back to PlivetFL's own; a learned genre is "
    "deleted (it is learned again from a new song of it).";
// Yes and No here become the modes "replace" and "merge" in the menu:import row; changing the
// wording means changing that row too.
const char* IMPORT_TEXT =
    "Replace what you have with the file?\n\nYes = replace\nNo = merge (add and change rules from the file, keep the "
    "rest)";
const char* RULES_RESET_TEXT = "Remove your own changes here and go back to the defaults?";

// One JSON member without a trailing comma, so callers join several with ", ". The value is quoted
// as JSON but the name goes in as it is, so it must need no escaping.
std::string member(const char* name, const std::string& value) { return "\"" + std::string(name) + "\": " + json_quote(value); }
std::string flag(const char* name, bool value) { return "\"" + std::string(name) + "\": " + (value ? "true" : "false"); }
std::string action_member(const char* action) { return member("action", action); }

// Any answer other than ok counts as a refusal.
bool confirm(const std::string& title, const std::string& text) {
    return message_box(ui_state().window, title, text, MessageButtons::ok_cancel, MessageIcon::question) ==
           MessageAnswer::ok;
}

MessageAnswer ask_yes_no(const std::string& title, const std::string& text) {
    return message_box(ui_state().window, title, text, MessageButtons::yes_no_cancel, MessageIcon::question);
}

// Callers take an empty path to mean that nothing was chosen, and then send no command.
std::string choose_file(bool save, const std::string& title, const FileFilter& filter, const char* extension) {
    return file_dialog(ui_state().window, save, title, filter, extension);
}

// Sends as a command that is not quiet; the status requests in bridge_commands.cpp are the quiet
// ones.
void separators(const std::string& members) { send_bridge_command("separators", members, false); }

// Leading decimal digits; anything else gives 0.
int32_t leading_number(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

void follow(const std::string& key) { ui_state().follow_bottom[key] = true; }

// A .zip is the pack itself; a chosen stem stands for its folder (the text
// before the last slash or backslash).
std::string stem_pack_of(const std::string& path) {
    // Compared in lower case, so "Pack.ZIP" is also taken as a pack.
    if (lower_ascii(path).ends_with(".zip")) return path;
    // "C:\stems\kick.wav" gives "C:\stems"; a bare file name has nothing to cut and is returned
    // whole.
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(0, cut);
}

// Navigation, Home and the Recreate page's file choices; false when not theirs.
// `repaint` turns false where the row returns.
bool home_and_reference(const std::string& a, bool& repaint) {
    UiState& s = ui_state();
    // Page changes leave the redraw to select_page and switch off the dispatcher's own
    // invalidation.
    auto go = [&](int32_t page) {
        select_page(page);
        repaint = false;
    };
    // "nav:3" selects page 3; text without leading digits selects page 0.
    if (a.starts_with("nav:")) go(leading_number(a.substr(4)));
    else if (a == "home:reference") go(PAGE_RECREATE);
    else if (a == "ref:load") {
        std::string path = choose_file(false, "Load a reference track", AUDIO_FILTER, "mp3");
        if (path.empty()) repaint = false;
        else send_reference_request(path);
    } else if (a == "ref:stems") {
        // The request below carries stem_pack instead of path, and no stem count, since the stems
        // already exist; the drum and transcribe options still apply.
        std::string path = choose_file(false, "Load stems: a .zip, or any stem in the stems folder", STEM_FILTER, "zip");
        if (path.empty()) repaint = false;
        else
            separators(action_member("reference") + ", " + member("stem_pack", stem_pack_of(path)) + ", " +
                       flag("drums", s.drum_split) + ", " + flag("transcribe", s.transcribe));
    } else if (a == "home:rules") go(PAGE_RULES);
    else if (a == "home:components" || a == "ref:gocomp") go(PAGE_COMPONENTS);
    else if (a == "home:details") s.home_details_open = !s.home_details_open;
    else if (a == "home:copyurl") copy_to_clipboard(mcp_address());
    else if (a == "home:reconnect") send_bridge_command("ping", "", false);
    else if (a == "ref:genre") go(PAGE_GENRES);
    else return false;
    // True means the action was claimed, which ends the chain in dispatch_action even if the user
    // cancelled the dialog.
    return true;
}

bool genres(const std::string& a, bool& repaint) {
    UiState& s = ui_state();
    if (a.starts_with("gen:sel:")) {
        // The id must be stored before request_genre_detail, which reads it from the shared state.
        s.genre_id = a.substr(8);
        s.genre_menu_open = false;
        s.scroll_offset["genre"] = 0;
        request_genre_detail();
    } else if (a == "gen:use") {
        // With no genre selected the command asks for "auto" instead of sending an empty id.
        send_bridge_command("genres", action_member("use") + ", " + member("id", s.genre_id.empty() ? "auto" : s.genre_id),
                            false);
    } else if (a == "gen:edit") {
        send_bridge_command("genres", action_member("open") + ", " + member("id", s.genre_id), false);
    } else if (a == "gen:menu") {
        s.genre_menu_open = !s.genre_menu_open;
    } else if (a.starts_with("gmenu:")) {
        // The menu closes whichever entry was picked, before a confirmation can open.
        s.genre_menu_open = false;
        if (a == "gmenu:folder") send_bridge_command("genres", action_member("folder"), false);
        if (a == "gmenu:reset") {
            if (!confirm(BOX_TITLE, GENRE_RESET_TEXT)) repaint = false;
            else send_bridge_command("genres", action_member("reset") + ", " + member("id", s.genre_id), false);
        }
    } else {
        return false;
    }
    return true;
}

// The shown name of a job: field 2 of its last "job" row, else the id.
std::string job_name(const std::string& id) {
    std::string name = id;
    for (const PanelRow& row : panel_rows("separators"))
        if (row_cell(row, 0) == "job" && row_cell(row, 1) == id) name = row_cell(row, 2);
    return name;
}

// Answers false when a confirmation was cancelled.
bool job_verb(const std::string& verb, const std::string& id) {
    UiState& s = ui_state();
    // The job member goes into every verb aimed at one job; stop and cmpstop leave it out and send
    // their action alone. An unknown verb sends nothing and still answers true.
    std::string job = member("job", id);
    if (verb == "cancel") separators(action_member("cancel") + ", " + job);
    else if (verb == "open") separators(action_member("open") + ", " + job);
    else if (verb == "build" || verb == "similar") {
        bool build = verb == "build";
        // Three answers matter here: cancel drops the whole request, while yes and no both go
        // ahead and differ only in save_first.
        MessageAnswer a = ask_yes_no(build ? "Recreate in FL" : "Make similar", build ? BUILD_TEXT : SIMILAR_TEXT);
        if (a == MessageAnswer::cancel) return false;
        // Armed after the dialog, so a cancelled one leaves no watch behind, and before the
        // command goes out, so the watch is in place when the job starts.
        arm_job_start_watch();
        std::string members = action_member(build ? "build" : "similar") + ", " + job + ", " +
                              flag("save_first", a == MessageAnswer::yes);
        // The synth choice belongs to a rebuild alone; a similar track is requested without it.
        if (build) members += ", " + member("synth_source", s.synth_source);
        separators(members);
    } else if (verb == "stop") separators(action_member("build_cancel"));
    else if (verb == "compare") separators(action_member("compare") + ", " + job);
    else if (verb == "cmpstop") separators(action_member("compare_cancel"));
    else if (verb == "match") {
        if (!confirm("Match the mix", MATCH_TEXT)) return false;
        separators(action_member("match") + ", " + job);
    } else if (verb == "unmatch") separators(action_member("match_undo") + ", " + job);
    else if (verb == "remove") {
        std::string text = "Remove \"" + job_name(id) + REMOVE_TAIL;
        if (message_box(s.window, BOX_TITLE, text, MessageButtons::ok_cancel, MessageIcon::warning, 2) !=
            MessageAnswer::ok)
            return false;
        // This line is reached only after an ok, so the confirmed flag stands for a real answer
        // from the user.
        separators(action_member("delete") + ", " + job + ", " + flag("confirmed", true));
    } else if (verb == "retry") {
        // A retry sends field 8 of the job's row as a new reference, with the page's options as
        // they are now, not as they were when the job began. A row with that field empty sends
        // nothing.
        for (const PanelRow& row : panel_rows("separators"))
            if (row_cell(row, 0) == "job" && row_cell(row, 1) == id && !row_cell(row, 8).empty())
                send_reference_request(row_cell(row, 8));
    }
    return true;
}

bool recreate(const std::string& a, bool& repaint) {
    UiState& s = ui_state();
    if (a == "ref:synth") {
        // Cycles serum, stem, both and back to serum; any other stored value also lands on serum.
        s.synth_source = s.synth_source == "serum" ? "stem" : s.synth_source == "stem" ? "both" : "serum";
    } else if (a.starts_with("ref:opt:")) {
        std::string rest = a.substr(8);
        // Any option other than stems6 and drums toggles transcribe, so a new option needs its own
        // branch before the last one.
        if (rest == "stems6") s.six_stems = !s.six_stems;
        else if (rest == "drums") s.drum_split = !s.drum_split;
        else s.transcribe = !s.transcribe;
    } else if (a.starts_with("job:")) {
        // The search starts behind "job:". In "job:cancel:12" the colon is at 10, giving the verb
        // "cancel" and the id "12"; further colons stay in the id.
        size_t colon = a.find(':', 4);
        // Without an id the action is claimed but does nothing, not even a repaint.
        if (colon == std::string::npos) {
            repaint = false;
            return true;
        }
        // A verb that went through is followed by a status request so that the list can catch up;
        // a cancelled one causes neither a request nor a repaint.
        if (!job_verb(a.substr(4, colon - 4), a.substr(colon + 1))) repaint = false;
        else request_separators_status();
    } else {
        return false;
    }
    return true;
}

bool components(const std::string& a, bool& repaint) {
    // The prefix is checked once up front, so everything below claims the action, unknown verbs
    // included.
    if (!a.starts_with("comp:")) return false;
    // "comp:install:x" splits into "comp", "install" and "x"; missing parts become empty strings.
    std::vector<std::string> parts = split_text(a, ':');
    std::string verb = parts.size() > 1 ? parts[1] : "";
    std::string id = parts.size() > 2 ? parts[2] : "";
    // The same "open" action as for a job, but without a job member.
    if (a == "comp:folder") {
        separators(action_member("open"));
        repaint = false;
        return true;
    }
    // The iterator found below points into this local copy, so the map has to live as long as row
    // is used.
    std::map<std::string, PanelRow> rows = component_rows();
    auto row = rows.find(id);
    // A component with no row yet is shown by its id, and its size is left empty.
    std::string name = row == rows.end() ? id : row_cell(row->second, 2);
    std::string size = row == rows.end() ? "" : row_cell(row->second, 6);
    std::string component = member("component", id);
    if (verb == "install") {
        if (!confirm(BOX_TITLE, "Download and install the " + name + " (" + size +
                                    ")?\n\nIt goes into your user folder and installs in the background; FL Studio "
                                    "keeps working.")) {
            repaint = false;
            return true;
        }
        separators(action_member("install") + ", " + component);
    } else if (verb == "remove") {
        if (!confirm(BOX_TITLE, "Remove the " + name + " and its downloads?")) {
            repaint = false;
            return true;
        }
        separators(action_member("remove") + ", " + component);
    } else if (verb == "cancel") {
        separators(action_member("cancel") + ", " + component);
    }
    // Asked after each verb that was not cancelled, so the page can show the new state.
    request_separators_status();
    return true;
}

// Kind and id come from the current selection, so rules:sel has to run first. The extra members
// are appended as they are and must begin with ", ".
void rules_command(const char* action, const std::string& more = "") {
    const UiState& s = ui_state();
    send_bridge_command("rules",
                        action_member(action) + ", " + member("kind", s.rules_kind) + ", " + member("id", s.rules_id) +
                            more,
                        false);
}

bool rules(const std::string& a, bool& repaint) {
    UiState& s = ui_state();
    if (a.starts_with("rules:sel:")) {
        std::string rest = a.substr(10);
        // The first colon separates kind from id: "a:b:c" gives kind "a" and id "b:c". Without a
        // colon the whole text is the kind and the id is empty.
        size_t colon = rest.find(':');
        s.rules_kind = rest.substr(0, colon);
        s.rules_id = colon == std::string::npos ? "" : rest.substr(colon + 1);
        s.rules_menu_open = false;
        s.scroll_offset["rules"] = 0;
        // Sent directly rather than through rules_command because this request is quiet.
        send_bridge_command("rules",
                            action_member("detail") + ", " + member("kind", s.rules_kind) + ", " +
                                member("id", s.rules_id),
                            true);
    } else if (a.starts_with("rules:toggle:")) {
        std::string rest = a.substr(13);
        // The outer colons delimit scope and state, so the rule id between them may contain
        // colons: "s:r:x:1" gives scope "s", rule "r:x" and enable.
        size_t first = rest.find(':'), last = rest.rfind(':');
        // Fewer than two colons cannot hold all three parts; the action is claimed but no command
        // is sent.
        if (first == std::string::npos || first == last) return true;
        send_bridge_command("rules",
                            action_member(rest.substr(last + 1) == "1" ? "enable" : "disable") + ", " +
                                member("scope", rest.substr(0, first)) + ", " +
                                member("rule_id", rest.substr(first + 1, last - first - 1)),
                            false);
    } else if (a == "rules:menu") {
        s.rules_menu_open = !s.rules_menu_open;
    } else if (a == "rules:edit") {
        rules_command("open");
    } else if (a == "rules:use") {
        rules_command("use");
    } else if (a.starts_with("menu:")) {
        s.rules_menu_open = false;
        if (a == "menu:import") {
            std::string path = choose_file(false, "Import rules or a profile", RULES_FILTER, "json");
            // The replace or merge question is asked only once a file was chosen; an empty path
            // counts as cancel straight away.
            MessageAnswer answer = path.empty() ? MessageAnswer::cancel : ask_yes_no(BOX_TITLE, IMPORT_TEXT);
            if (answer == MessageAnswer::cancel) repaint = false;
            else
                rules_command("import", ", " + member("path", path) + ", " +
                                            member("mode", answer == MessageAnswer::yes ? "replace" : "merge"));
        } else if (a == "menu:export") {
            std::string path = choose_file(true, "Export rules or the profile", RULES_FILTER, "json");
            if (path.empty()) repaint = false;
            else rules_command("export", ", " + member("path", path));
        } else if (a == "menu:reset") {
            if (confirm(BOX_TITLE, RULES_RESET_TEXT)) rules_command("reset");
            else repaint = false;
        } else if (a == "menu:open") {
            rules_command("open");
        }
    } else {
        return false;
    }
    return true;
}

// The Console's view: selection, pause, clear, levels and the log file.
bool console(const std::string& a, bool& repaint) {
    UiState& s = ui_state();
    if (a == "act:console") {
        select_page(PAGE_CONSOLE);
        repaint = false;
    } else if (a.starts_with("act:jump:")) {
        follow(a.substr(9));
    } else if (a.starts_with("con:line:")) {
        uint64_t n = std::strtoull(a.c_str() + 9, nullptr, 10);
        // Shift keeps the anchor and moves the end: a click on 5 and a shift-click on 3 give
        // anchor 5 and end 3, so the end may lie before the anchor. An anchor of 0 means no
        // selection, and shift then acts as a plain click. A plain click on the one selected line
        // clears it.
        if (s.shift_down && s.console_sel_anchor != 0) s.console_sel_end = n;
        else if (s.console_sel_anchor == n && s.console_sel_end == n) s.console_sel_anchor = s.console_sel_end = 0;
        else s.console_sel_anchor = s.console_sel_end = n;
        // Picking a line takes the focus away from whatever held it, such as the filter field.
        s.focused_action.clear();
    } else if (a == "con:jump") {
        follow("console");
    } else if (a == "con:pause") {
        // A mark of 0 means running, so the newest number is raised to at least 1; otherwise
        // pausing at number 0 would have no effect.
        s.console_pause_mark = s.console_pause_mark != 0 ? 0 : std::max<uint64_t>(console_newest_seq(s.console), 1);
        follow("console");
    } else if (a == "con:copy") {
        copy_to_clipboard(console_copy_text());
    } else if (a == "con:clear") {
        // Clearing erases no lines here: it records the newest number as a mark, and drops the
        // selection and scroll position.
        s.console_clear_mark = console_newest_seq(s.console);
        s.console_sel_anchor = s.console_sel_end = 0;
        s.scroll_offset["console"] = 0;
        follow("console");
    } else if (a == "con:open") {
        if (!shell_open(log_file_path())) log_line("window: could not open the log file " + log_file_path());
    } else if (a == "con:lvl:all" || a == "con:lvl:err") {
        // Both level actions share this row; only the one ending in "err" turns the error view on.
        s.console_errors_only = a == "con:lvl:err";
        follow("console");
    } else if (a == "con:filter") {
        s.focused_action = "con:filter";
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Used for a newly loaded file and for a job's retry, so both send the options as currently set;
// the stem switch becomes "stems6" or "stems4".
void send_reference_request(const std::string& path) {
    const UiState& s = ui_state();
    separators(action_member("reference") + ", " + member("path", path) + ", " +
               member("stems", s.six_stems ? "stems6" : "stems4") + ", " + flag("drums", s.drum_split) + ", " +
               flag("transcribe", s.transcribe));
}

void dispatch_action(const std::string& action) {
    bool repaint = true;
    // The || chain stops at the first group that returns true, so order matters: ref:load and
    // ref:stems are taken by the first group, and recreate sees what is left. Each group may clear
    // repaint; an action none of them claims leaves it set.
    home_and_reference(action, repaint) || genres(action, repaint) || recreate(action, repaint) ||
        components(action, repaint) || rules(action, repaint) || console(action, repaint);
    if (repaint) invalidate_window();
}
