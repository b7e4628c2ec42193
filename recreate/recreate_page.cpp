// The Recreate page (page 1): loading a reference song or its stems, the
// analysis options, the synth source and the genre, then one card per analysed
// track through its analysis, its recreation, its compare and Match the mix.
// Drawn from the "separators", "separators_msg" and "genres" panels; every
// button only registers its action for the dispatcher.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/status_store.h"
#include "window/pages.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// Turns panel rows into a page of track cards, laid out by hand from the top down.
// draw_recreate_page reads which components are installed and stops at the install prompt if the
// page can do nothing yet; otherwise each block's height sets where the next one starts. "job"
// rows become JobCards, which keep pointers into the row table, so that table has to outlive them.
// card_height is worked out before a card is drawn, so its numbers must agree with the offsets
// used in draw_card, draw_compare_block and draw_bottom_row. One busy flag, taken over the whole
// job list, disables building and comparing on the other cards.
const float CARD_GAP = 12;
const float CARD_RADIUS = 6;
const float CHIP_GAP = 8;
const float CHIP_PAD = 40;  // a chip is its label's width plus this
// Compared with a card's inner width, not the page's. A card is 8 narrower than the page and
// inner() takes off 54 more, so the short labels appear once the page content is under 682 wide.
const float BOTTOM_NARROW = 620;
// The exact width of the two wide compare buttons and their gap: 190 + 8 + 150 = 348. Change it
// together with the widths in draw_compare_block.
const float COMPARE_NARROW = 348;
const size_t MAX_STEM_LINES = 4;
const size_t MAX_PROBLEMS = 3;

const char* const ENABLED_CHIP_TIP = "Click to switch on or off";
const char* const BUSY_BUILD_TIP = "Another track is being recreated";

// Filled by position in draw_recreate_page, so reordering these fields would silently swap the
// components.
struct Installed {
    bool stems = false;  // the stem separator
    bool drums = false;  // the drum splitter
    bool midi = false;   // the MIDI transcriber
};

// One job row's fields as the card needs them.
struct JobCard {
    // Borrowed from the RowTable in draw_recreate_page; the card is valid only while that table
    // lives unchanged.
    const PanelRow* row = nullptr;
    std::string id, state, made, compare;
    // Decides whether the recreate and similar buttons are offered in the bottom row.
    bool reference = true;
    bool matched = false;
    std::vector<std::string> stem_lines, problems;
};

// Text that is empty or not a number parses as 0. The finite check has to come before the clamp,
// because clamping NaN gives NaN back; "1.7" becomes 1, while "inf" and "nan" become 0.
float progress_of(const std::string& field) {
    float v = static_cast<float>(std::strtod(field.c_str(), nullptr));
    return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

// Rounds to the nearest whole percent: "0.256" gives 26%.
std::string percent_text(const std::string& field) {
    return std::to_string(static_cast<int>(std::lround(progress_of(field) * 100))) + "%";
}

// Pieces of a '|'-joined field, empty ones dropped, at most `limit`.
std::vector<std::string> pieces(const std::string& field, size_t limit) {
    // The limit counts the pieces kept, not the ones seen: "a||b|c" with a limit of 2 gives a and
    // b.
    std::vector<std::string> out;
    if (field.empty()) return out;
    for (const std::string& p : split_text(field, '|'))
        if (!p.empty() && out.size() < limit) out.push_back(p);
    return out;
}

JobCard job_card(const PanelRow& row) {
    JobCard c;
    c.row = &row;
    c.id = row_cell(row, 1);
    c.state = row_cell(row, 3);
    // Anything but "separate", an empty cell included, counts as a reference track.
    c.reference = row_cell(row, 6) != "separate";
    c.made = row_cell(row, 9);
    // A compare state is kept only for a built project. While a track is rebuilt, a leftover
    // "comparing" in its row therefore neither marks the page busy nor adds height to the card.
    c.compare = c.made == "built" ? row_cell(row, 10) : "";
    c.matched = row_cell(row, 14) == "matched";
    c.stem_lines = pieces(row_cell(row, 15), MAX_STEM_LINES);
    c.problems = pieces(row_cell(row, 13), MAX_PROBLEMS);
    return c;
}

bool building(const JobCard& c) { return c.made == "building"; }
// Covers both the analysis and the build, for colouring. The Try again button looks at the
// analysis state alone.
bool failed(const JobCard& c) { return c.state == "failed" || c.made == "build_failed"; }

// Mirrors draw_compare_block, whose buttons start 6 below the text and are 34 high, with 6 spare:
// 46. With 4 stem lines and 2 problems the block is 26 + 18 x 6 + 46 = 180. A new line or a
// changed step there must be added here too, or the block runs into the bottom row.
float compare_block_height(const JobCard& c) {
    if (c.made != "built") return 0;
    if (c.compare == "comparing") return 86;
    if (c.compare == "compared")
        return 26 + 18 * static_cast<float>(c.stem_lines.size() + c.problems.size()) + 46;
    if (c.compare == "compare_failed") return 70;
    return 46;
}

// Building is tested first because a track being built normally has a finished analysis too. In
// the done case the compare block starts at 66 and the bottom row 48 above the card's end, so a
// built, uncompared card is 128 + 46 = 174 high with its bottom row at 126.
float card_height(const JobCard& c) {
    if (building(c)) return 140;
    if (c.state == "done") return 128 + compare_block_height(c);
    return 92;
}

// The order matters: a track can have a finished analysis and a failed or running build at once,
// and the build's colour has to win over the OK colour.
CanvasColor dot_colour(const JobCard& c) {
    if (failed(c)) return palette(COLOR_ERROR);
    if (building(c) || c.state == "running") return palette(COLOR_ACCENT);
    if (c.state == "done") return palette(COLOR_OK);
    return palette(COLOR_TEXT_MUTED);
}

float chip_width(const std::string& label) { return measure_text(label, FONT_SMALL_BOLD, 0) + CHIP_PAD; }

void draw_install_prompt(const ContentBox& b) {
    fill_rect(rect_xywh(b.x, b.y, b.w, 132), palette(COLOR_CARD), CARD_RADIUS);
    draw_text("First, install the Stem separator", rect_xywh(b.x + 20, b.y + 18, b.w - 40, 24), FONT_BODY_BOLD,
              palette(COLOR_TEXT), ALIGN_LEADING, false, false);
    draw_text("It splits a song into drums, bass, vocals and the rest, so PlivetFL can find the patterns, notes and "
              "sections. It's a one-time download that stays on this computer.",
              rect_xywh(b.x + 20, b.y + 44, b.w - 40, 44), FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING,
              true, true);
    // 34 for the button and 12 of margin below it make the 46.
    draw_button("ref:gocomp", rect_xywh(b.x + 20, b.y + 132 - 46, 180, 34), "Go to Components", BUTTON_PRIMARY, true,
                "");
}

// The load buttons and the option chips; answers the y of the last chip row.
float draw_load_row(const ContentBox& b, const Installed& in) {
    const UiState& s = ui_state();
    float right = b.x + b.w;
    draw_button("ref:load", rect_xywh(b.x, b.y, 196, 40), "Load reference track…", BUTTON_PRIMARY, true,
                "Choose an mp3, wav, flac, ogg or aif file");
    // The page also opens with just the MIDI transcriber installed, so this button can be on
    // screen while disabled.
    draw_button("ref:stems", rect_xywh(b.x + 206, b.y, 124, 40), "Load stems…", BUTTON_SECONDARY, in.stems,
                "Recreate from stems: choose a .zip of the song's stems, or any stem in its folder");
    struct Chip {
        const char* action;
        const char* label;
        bool selected;
        bool enabled;
        const char* install_tip;
    };
    // Splitting the drum kit needs the stem separator as well as the drum splitter; the other two
    // options depend on one component each.
    const Chip chips[] = {
        {"ref:opt:stems6", "6 stems", s.six_stems, in.stems, "Install the Stem separator in Components"},
        {"ref:opt:drums", "Split drum kit", s.drum_split, in.drums && in.stems,
         "Install the Drum splitter in Components"},
        {"ref:opt:midi", "MIDI notes", s.transcribe, in.midi, "Install the MIDI transcriber in Components"},
    };
    // The stems button ends at 206 + 124 = 330, which leaves 14 before the first chip. The 6
    // centres a 28-high chip on the 40-high buttons.
    float x = b.x + 344, y = b.y + 6;
    for (const Chip& c : chips) {
        float w = chip_width(c.label);
        // A chip that would pass the right edge starts a new row at the left. The first wrap moves
        // y from b.y + 6 to b.y + 46, just below the buttons. The test is made once per chip, so
        // one wider than the page is still drawn, at the left edge.
        if (x + w > right) {
            x = b.x;
            y += 40;
        }
        draw_chip(c.action, rect_xywh(x, y, w, 28), c.label, c.selected, c.enabled,
                  c.enabled ? ENABLED_CHIP_TIP : c.install_tip);
        x += w + CHIP_GAP;
    }
    return y;
}

std::string active_genre_name() {
    RowTable rows = panel_rows("genres");
    // Looks at the first row alone, so the "active" row has to lead the panel for the chip to show
    // it. An empty id there means Auto and gives an empty name.
    if (!rows.empty() && row_cell(rows[0], 0) == "active" && !row_cell(rows[0], 1).empty())
        return row_cell(rows[0], 2);
    return "";
}

// "Your tracks" with the synth and genre chips at its right.
void draw_tracks_header(const ContentBox& b, float dq, const Installed& in) {
    const UiState& s = ui_state();
    float right = b.x + b.w;
    const std::string heading = "Your tracks";
    draw_text(heading, rect_xywh(b.x, dq, 200, 20), FONT_SMALL_BOLD, palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false,
              false);
    // Serum is the fallback label for any value other than "stem" or "both".
    std::string synth = s.synth_source == "stem"   ? "Synths: Original"
                        : s.synth_source == "both" ? "Synths: Both"
                                                   : "Synths: Serum";
    float synth_w = chip_width(synth);
    float synth_x = right - synth_w;
    draw_chip("ref:synth", rect_xywh(synth_x, dq - 5, synth_w, 26), synth, s.synth_source == "serum", in.stems,
              in.stems ? "Recreate's synths: Serum (your own editable sound) > Original (loops of the song's own "
                         "stems, sounds like it) > Both. Click to switch"
                       : "Install the Stem separator in Components");
    std::string genre = active_genre_name();
    std::string label = genre.empty() ? "Genre: Auto" : "Genre: " + genre;
    // The room left once the synth chip, an 8 gap, the heading and 16 of air are taken: with a
    // page of 600, a synth chip of 140 and a heading of 80, that is 356.
    float most = b.w - synth_w - 8 - measure_text(heading, FONT_SMALL_BOLD, 0) - 16;
    // The floor of 90 is applied last, so it wins over the room available and the chip never
    // shrinks to nothing.
    float genre_w = std::max(std::min(chip_width(label), most), 90.0f);
    draw_chip("ref:genre", rect_xywh(synth_x - 8 - genre_w, dq - 5, genre_w, 26), label, !genre.empty(), true,
              genre.empty() ? "Recreate uses the genre recognised in each song. Click to choose one (Genres)"
                            : "Recreate builds in this genre. Click to choose another (Genres)");
}

// Content starts 38 in, leaving room for the state dot, and ends 16 before the right edge. inner()
// is the distance between x0() and anchor(), hence 38 + 16 = 54; change the three together.
struct CardBox {
    float left = 0, right = 0, top = 0, height = 0;
    float inner() const { return right - left - 54; }
    float x0() const { return left + 38; }
    float anchor() const { return right - 16; }
};

// `end` is the right edge of the bar alone. The percentage takes another 46 beyond it, which
// callers have to leave free.
void draw_progress(const CardBox& c, float y, float end, const std::string& field) {
    draw_progress_bar({c.x0(), y, end, y + 6}, progress_of(field));
    draw_text(percent_text(field), rect_xywh(end + 6, y - 8, 40, 20), FONT_SMALL, palette(COLOR_TEXT_SECONDARY),
              ALIGN_LEADING, false, false);
}

// The compare block of a built job, from cy; `busy` while any track builds or compares.
void draw_compare_block(const CardBox& c, const JobCard& j, float cy, bool busy) {
    const PanelRow& row = *j.row;
    float m = c.inner(), x0 = c.x0();
    bool narrow = m < COMPARE_NARROW;
    const std::string& text = row_cell(row, 11);
    if (j.compare == "comparing") {
        draw_text(text, rect_xywh(x0, cy, m, 20), FONT_SMALL, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false,
                  false);
        draw_progress_bar({x0, cy + 28, x0 + m - 52, cy + 34}, progress_of(row_cell(row, 12)));
        draw_text(percent_text(row_cell(row, 12)), rect_xywh(x0 + m - 46, cy + 20, 46, 20), FONT_SMALL,
                  palette(COLOR_TEXT_SECONDARY), ALIGN_TRAILING, false, false);
        // Not tied to `busy`: this job is itself one of those that set the flag, and it must stay
        // possible to stop it.
        draw_button("job:cmpstop:" + j.id, rect_xywh(x0, cy + 46, narrow ? 120 : 190, 34),
                    narrow ? "Stop" : "Stop comparing", BUTTON_SECONDARY, true,
                    "Stops playback and the recording; nothing is changed");
        return;
    }
    // Tracks the bottom of the text drawn so far; with no result yet it stays at cy and the
    // buttons start 6 below.
    float next = cy;
    if (j.compare == "compared") {
        draw_text(text, rect_xywh(x0, cy, m, 22), FONT_BODY_BOLD, palette(COLOR_TEXT), ALIGN_LEADING, false, false);
        next = cy + 26;
        for (const std::string& line : j.stem_lines) {
            draw_text(line, rect_xywh(x0, next, m, 18), FONT_SMALL, palette(COLOR_TEXT), ALIGN_LEADING, false, false);
            next += 18;
        }
        for (const std::string& problem : j.problems) {
            draw_text("· " + problem, rect_xywh(x0, next, m, 18), FONT_SMALL, palette(COLOR_TEXT_SECONDARY),
                      ALIGN_LEADING, false, false);
            next += 18;
        }
    } else if (j.compare == "compare_failed") {
        draw_text(text, rect_xywh(x0, cy, m, 20), FONT_SMALL, palette(COLOR_ERROR), ALIGN_LEADING, false, false);
        next = cy + 24;
    }
    bool compared = j.compare == "compared";
    // With 4 stem lines and 2 problems, next is cy + 134, the buttons run from cy + 140 to cy +
    // 174, and 6 remain of the 180 reserved by compare_block_height.
    float by = next + 6, compare_w = narrow ? 120 : 190, match_w = narrow ? 110 : 150;
    // A comparing job has already returned above and a building one never gets here, so `busy` can
    // only come from another card, as the tip says. Once there is a score, the primary look moves
    // from this button to Match the mix.
    draw_button("job:compare:" + j.id, rect_xywh(x0, by, compare_w, 34),
                compared ? "Compare again" : narrow ? "Compare" : "Compare with original",
                compared ? BUTTON_SECONDARY : BUTTON_PRIMARY, !busy,
                busy ? "Wait for the other track" : "Plays the song once, records it and scores it against the original");
    CanvasRect second = rect_xywh(x0 + compare_w + 8, by, match_w, 34);
    if (j.matched)
        draw_button("job:unmatch:" + j.id, second, narrow ? "Undo" : "Undo match", BUTTON_GHOST, !busy,
                    "Puts the faders and effect settings back");
    else
        draw_button("job:match:" + j.id, second, narrow ? "Match mix" : "Match the mix",
                    compared ? BUTTON_PRIMARY : BUTTON_SECONDARY, !busy,
                    "Sets the faders and a master limiter like the original, then compares again");
}

struct BottomWidths {
    float recreate, similar, folder, remove;
};

// Each set fits its range with three gaps of 8: 318 for the smallest, 400 for the middle one (used
// from 408) and 494 for the widest.
BottomWidths bottom_widths(float m) {
    if (m < 408) return {92, 66, 64, 72};
    if (m < BOTTOM_NARROW) return {118, 84, 96, 78};
    return {150, 110, 120, 90};
}

void draw_bottom_row(const CardBox& c, const JobCard& j, bool busy) {
    float m = c.inner(), y = c.top + c.height - 48, x = c.x0(), a = c.anchor();
    bool narrow = m < BOTTOM_NARROW;
    BottomWidths w = bottom_widths(m);
    // A building track gets Stop in place of the recreate and similar buttons; x moves on by what
    // was drawn, so Folder closes up to it.
    if (building(j)) {
        draw_button("job:stop:" + j.id, rect_xywh(x, y, w.recreate, 34), narrow ? "Stop" : "Stop recreating",
                    BUTTON_SECONDARY, true, "Stops after the current step; what is built stays in the new project");
        x += w.recreate + 8;
    } else if (j.reference) {
        // A failed build counts as a previous attempt, so the label offers it again.
        bool again = j.made == "built" || j.made == "build_failed";
        std::string label = again ? (narrow ? "Again" : "Recreate again") : (narrow ? "Recreate" : "Recreate in FL");
        draw_button("job:build:" + j.id, rect_xywh(x, y, w.recreate, 34), label,
                    again ? BUTTON_SECONDARY : BUTTON_PRIMARY, !busy,
                    busy ? BUSY_BUILD_TIP : "Builds a new project with your own samples and Serum 2");
        x += w.recreate + 8;
        draw_button("job:similar:" + j.id, rect_xywh(x, y, w.similar, 34), narrow ? "Similar" : "Make similar",
                    BUTTON_SECONDARY, !busy,
                    busy ? BUSY_BUILD_TIP
                         : "A NEW song in this style: its tempo, key, groove, structure and sounds with new chords, "
                           "hook, bass and drum variations (not a copy; each click makes another one)");
        x += w.similar + 8;
    }
    float folder_w = w.folder;
    float space = a - w.remove - 8 - x;
    // Folder gives way first when the row is tight. With an inner width of 310 the first two
    // buttons take 174 and Remove with its gap 80, so Folder shrinks from 64 to 56.
    if (space < folder_w && space >= 48) folder_w = space;
    draw_button("job:open:" + j.id, rect_xywh(x, y, folder_w, 34), narrow || folder_w < 96 ? "Folder" : "Open folder",
                BUTTON_SECONDARY, true, "Stems, MIDI files and the recipe");
    // Blocked just for the track being built; a build on another card does not prevent removing
    // this one.
    draw_button("job:remove:" + j.id, rect_xywh(a - w.remove, y, w.remove, 34), "Remove", BUTTON_GHOST, !building(j),
                "Take this track off the list (its files move to PlivetFL's removed folder)");
}

void draw_card(const CardBox& c, const JobCard& j, bool busy) {
    const PanelRow& row = *j.row;
    float y = c.top, m = c.inner(), x0 = c.x0(), a = c.anchor();
    fill_rect({c.left, y, c.right, y + c.height}, palette(COLOR_CARD), CARD_RADIUS);
    draw_circle(c.left + 22, y + 26, 5, dot_colour(j), true, 0);
    bool running = j.state == "running";
    // A failed build is left out on purpose of the layout: its analysis is done, so its buttons
    // are in the bottom row.
    bool stopped = j.state == "failed" || j.state == "cancelled";
    // Keeps the title and status clear of the buttons at the right: Cancel takes 96 plus 16 of
    // air, Try again and Remove take 110 + 8 + 90 = 208 plus 8.
    float tw = running ? m - 112 : stopped ? m - 216 : m;
    draw_text(row_cell(row, 2), rect_xywh(x0, y + 14, tw, 24), FONT_BODY_BOLD, palette(COLOR_TEXT), ALIGN_LEADING,
              false, false);
    draw_text(row_cell(row, 4), rect_xywh(x0, y + 40, tw, 20), FONT_BODY,
              palette(failed(j) ? COLOR_ERROR : COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    // A running analysis ends its bar further left because Cancel sits at the right: the
    // percentage ends 126 from the card's edge and the button starts at 112.
    if (running || building(j)) draw_progress(c, y + 70, building(j) ? c.right - 70 : c.right - 172, row_cell(row, 5));
    if (running) {
        draw_button("job:cancel:" + j.id, rect_xywh(a - 96, y + 22, 96, 32), "Cancel", BUTTON_SECONDARY, true, "");
    } else if (stopped) {
        draw_button("job:retry:" + j.id, rect_xywh(a - 110, y + 22, 110, 32), "Try again", BUTTON_SECONDARY, true, "");
        draw_button("job:remove:" + j.id, rect_xywh(a - 110 - 8 - 90, y + 22, 90, 32), "Remove", BUTTON_GHOST, true,
                    "Take this track off the list (its files move to PlivetFL's removed folder)");
    }
    // Compare and the bottom row need a finished analysis; the shorter cards have no room reserved
    // for them.
    if (j.state != "done") return;
    if (j.made == "built") draw_compare_block(c, j, y + 66, busy);
    draw_bottom_row(c, j, busy);
}

void draw_job_list(const ContentBox& b, float top, const std::vector<JobCard>& jobs) {
    // Computed over the whole list before drawing, so cards above the busy one are disabled too.
    bool busy = std::any_of(jobs.begin(), jobs.end(),
                            [](const JobCard& j) { return building(j) || j.compare == "comparing"; });
    CanvasRect area{b.x, top, b.x + b.w, b.y + b.h};
    float cursor = begin_scroll_area("jobs", area);
    float start = cursor;
    for (const JobCard& j : jobs) {
        CardBox c{b.x, b.x + b.w - 8, cursor, card_height(j)};
        draw_card(c, j, busy);
        cursor += c.height + CARD_GAP;
    }
    // The loop adds a gap after the last card as well, so one is taken off: cards of 92 and 174
    // give 92 + 12 + 174 = 278. Subtracting `start` makes the result independent of the scroll
    // position.
    float content = jobs.empty() ? 0 : cursor - start - CARD_GAP;
    end_scroll_area("jobs", area, content);
}

}  // namespace

void draw_recreate_page() {
    ContentBox b = draw_page_header("Recreate a track",
                                    "PlivetFL listens to a song and rebuilds it in a new project with your own sounds.",
                                    0);
    std::map<std::string, PanelRow> components = component_rows();
    Installed in{component_installed(components, "demucs"), component_installed(components, "drumsep"),
                 component_installed(components, "transcriber")};
    // Either of these two is enough to open the page; the drum splitter alone is not, since its
    // option needs the stem separator.
    if (!in.stems && !in.midi) return draw_install_prompt(b);
    float chips_y = draw_load_row(b, in);
    // With one chip row the 60 wins over 6 + 48 = 54 and keeps the header clear of the load
    // buttons; with two rows it moves to b.y + 94.
    float dq = std::max(chips_y + 48, b.y + 60);
    std::string message = status_get("separators_msg");
    if (!message.empty()) {
        draw_text(message, rect_xywh(b.x, dq - 6, b.w, 40), FONT_SMALL, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING,
                  true, true);
        dq += 38;
    }
    draw_tracks_header(b, dq, in);
    // Must stay alive and unmodified until draw_job_list returns, because the JobCards point at
    // its rows.
    RowTable rows = panel_rows("separators");
    std::vector<JobCard> jobs;
    for (const PanelRow& row : rows)
        if (row_cell(row, 0) == "job") jobs.push_back(job_card(row));
    if (jobs.empty()) {
        draw_text("No tracks yet. Load an mp3 or wav to start: it takes about a minute on a good GPU.",
                  rect_xywh(b.x, dq + 26, b.w, 22), FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false,
                  false);
        return;
    }
    draw_job_list(b, dq + 26, jobs);
}
