// FL's export driven through its save dialog and render window, over the
// simulated engine with a clock the test advances: every phase in order, the
// file checked by soxi and ffprobe, and each way FL's windows go wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/host_timers.h"
#include "devhost/engine/sim_windows.h"
#include "core/host_state.h"
#include "engine/audio_export.h"
#include "engine/fault_guard.h"
#include "engine/fl_dialog.h"
#include "engine/fl_windows.h"
#include "engine_test_support.h"
#include "platform/timers.h"

namespace {

// Runs exports in simulated time: a fixture builds the engine image and installs the clock, the
// engine hooks and the modal pump, then each turn adds 100 ms, runs the timers and records the
// phase the export reports. Tests request an export, take turns until it is no longer pending and
// compare its state, message and phases with what the engine recorded. The fixture clears the
// clock source, hooks and pump when it goes, but the time itself carries on into the next test.
// The last test needs just an image, in which it looks up the export routine.
uint32_t fake_now = 1000;
uint32_t fake_clock() { return fake_now; }

// Returns what the command printed, without trailing newlines and spaces, so it compares directly
// with text such as "2". The exit status is not looked at: a tool that is absent or fails gives an
// empty or partial string, and the comparison in the test fails on that.
std::string run_tool(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The hooks and the modal pump hold this object's address, so it has to stay in place while they
// are installed; the destructor takes them out again.
struct ExportFixture {
    // Read through a hook at the time of the call, so a test can still change it after the fixture
    // is built.
    EngineExportScript script;
    std::vector<std::string> phases;  // each phase as it first showed
    std::string answer_when_waiting;  // a key the "user" gives FL's window once the driver waits
    bool user_starts_after_message = false;
    std::string folder;

    ExportFixture() {
        use_private_temp_folder();
        // Has to come before TMPDIR is read: the folder is made below it, and a std::string cannot
        // be built from a null getenv result.
        folder = std::string(std::getenv("TMPDIR")) + "/export-" + std::to_string(::getpid());
        ::mkdir(folder.c_str(), 0700);
        std::string error;
        EXPECT_TRUE(build_engine_image(EngineImageOptions{}, error)) << error;
        forget_export_lookup();
        forget_disabled_labels();
        set_tick_count_source(fake_clock);
        EngineExportHooks h;
        h.script = [this] { return script; };
        h.song_seconds = [] { return 1.5; };
        h.source = [](uint64_t first, uint64_t n, float* l, float* r) {
            // The phase comes from the absolute frame number, so consecutive stretches join
            // without a jump: frame 441 lies 10 ms, or 4.4 periods, into the tone however the
            // render is cut up.
            for (uint64_t i = 0; i < n; ++i) l[i] = r[i] = 0.25f * std::sin(2 * M_PI * 440.0 * double(first + i) / 44100.0);
        };
        // The engine gets the same clock as the driver, so the times of key presses it records can
        // be compared with the driver's waits.
        h.clock = fake_clock;
        h.set_offline = [](bool offline) { set_offline_render(offline); };
        engine_set_export_hooks(h);
        sim_main_window();
        // While a modal window holds the calling code, the pump keeps time and timers moving;
        // without it the export could not progress from inside such a window.
        sim_set_modal_pump([this] { turn(); });
    }
    ~ExportFixture() {
        sim_set_modal_pump(nullptr);
        engine_set_export_hooks({});
        set_tick_count_source(nullptr);
    }

    // One turn of FL's message loop: 100 ms pass, the timers run, the status is read as the bridge reads it.
    void note_phase() {
        // Adds a phase when it differs from the last one noted, so a phase that lasts many turns
        // shows once, while one that is left and entered again shows twice.
        std::string message, phase;
        export_state(message, phase);
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }

    void turn() {
        fake_now += 100;
        // Noted on both sides of the timers, as a phase may change between turns as well as during
        // them.
        note_phase();
        run_all_host_timers();
        note_phase();
        std::string message, phase;
        export_state(message, phase);
        std::string texts;
        // Sent again on each turn that still finds the driver waiting, since nothing here marks
        // the answer as given.
        if (phase == "waiting for FL" && !answer_when_waiting.empty()) fl_dialog(answer_when_waiting, texts);
        if (user_starts_after_message && message == "press Start in FL's render window (Enter did not start it)") {
            // Cleared before the key is sent, so the user presses Enter once even if the message
            // stays up for later turns.
            user_starts_after_message = false;
            fl_dialog("enter", texts);
        }
    }

    // The final state, message in `message`.
    ExportState run(const std::string& path, int format, std::string& message) {
        // Drives one export from request to end. The phase list starts anew, so a second run on
        // the same fixture is not mixed with the first.
        std::string error, phase;
        EXPECT_TRUE(request_export(path, format, false, error)) << error;
        EXPECT_EQ(export_state(message, phase), EXPORT_PENDING);
        EXPECT_EQ(phase, "scheduled");
        phases = {"scheduled"};
        // At 100 ms a turn this allows at least 200 simulated seconds; an export that is stuck
        // then comes back as EXPORT_PENDING and fails the caller's check instead of hanging the
        // test.
        for (int i = 0; i < 2000 && export_state(message, phase) == EXPORT_PENDING; ++i) turn();
        ExportState state = export_state(message, phase);
        // Printed after a failure to show how far the export got.
        if (::testing::Test::HasFailure()) for (const std::string& p : phases) std::fprintf(stderr, "phase %s\n", p.c_str());
        return state;
    }
};

TEST(AudioExport, AWholeExportPassesEveryPhaseAndWritesTheSong) {
    ExportFixture f;
    const std::string path = f.folder + "/song.wav";
    std::string message;
    // Taken before the export starts, so that the log lines counted below are from this run alone.
    uint64_t mark = log_mark();
    ASSERT_EQ(f.run(path, EXPORT_FORMAT_WAV, message), EXPORT_DONE) << message;
    EXPECT_EQ(message, path);
    EXPECT_EQ(f.phases, (std::vector<std::string>{"scheduled", "save dialog", "render window", "rendering", "finishing", "done"}));
    EXPECT_EQ(engine_export_calls().last_path, path);
    EXPECT_EQ(engine_export_calls().last_format, EXPORT_FORMAT_WAV);
    EXPECT_TRUE(engine_export_calls().main_object_ok);
    EXPECT_GE(engine_export_calls().render_turns, 3);
    // A single Enter means that the first one started the render and the driver did not repeat it.
    EXPECT_EQ(engine_export_calls().enter_times.size(), 1u);
    EXPECT_EQ(run_tool("soxi -c '" + path + "'"), "2");
    double seconds = std::atof(run_tool("soxi -D '" + path + "'").c_str());
    // The length may be off by up to 512 frames, about 11.6 ms at 44100 Hz.
    EXPECT_NEAR(seconds, 1.5, 512.0 / 44100.0);
    EXPECT_EQ(run_tool("ffprobe -v error -show_entries stream=channels,sample_rate -of csv=p=0 '" + path + "'"), "44100,2");
    EXPECT_EQ(logged_since(mark, "export: " + path + " (tag 3)").size(), 1u);
    EXPECT_EQ(logged_since(mark, "export done: " + path).size(), 1u);
    EXPECT_FALSE(sim_window_exists(0));
}

TEST(AudioExport, WhenFlsWindowsGoWrong) {
    // An empty message stands for a successful export, whose message is the path itself; any other
    // text is the failure expected.
    struct Case {
        const char* name;
        EngineExportScript script;
        std::string answer;  // the user's key once the driver waits
        std::string message;  // with <path> for the target
        // Looked for anywhere in the list of phases, not just at its end.
        const char* phase_seen;
    };
    EngineExportScript none, other, drops, empty, sink;
    none.save_dialog = "none";
    other.save_dialog = "other";
    drops.save_dialog = "drops";
    empty.empty_file = true;
    sink.save_dialog = "sink";
    const Case cases[] = {
        {"no save dialog", none, "", "FL's save dialog did not appear", "waiting for FL"},
        {"another window", other, "ok", "FL shows another window instead of the save dialog: Audio device", "waiting for FL"},
        {"a box that drops the text", drops, "", "the file name could not be entered in FL's save dialog; it was cancelled",
         "waiting for FL"},
        {"an empty file", empty, "", "FL did not write <path>", "finishing"},
        {"the box in a FloatNotifySink", sink, "", "", "finishing"},
    };
    // Each case gets a new fixture, so its script, phases and engine image start over.
    for (const Case& c : cases) {
        ExportFixture f;
        f.script = c.script;
        f.answer_when_waiting = c.answer;
        const std::string path = f.folder + "/" + c.name + ".wav";
        std::string message;
        ExportState state = f.run(path, EXPORT_FORMAT_WAV, message);
        std::string expected = c.message.empty() ? path : c.message;
        // The path is not known until the fixture has made its folder, so the table holds a marker
        // that is replaced here; 6 is the length of "<path>".
        if (expected.find("<path>") != std::string::npos) expected.replace(expected.find("<path>"), 6, path);
        EXPECT_EQ(state, c.message.empty() ? EXPORT_DONE : EXPORT_FAILED) << c.name;
        EXPECT_EQ(message, expected) << c.name;
        EXPECT_NE(std::find(f.phases.begin(), f.phases.end(), c.phase_seen), f.phases.end()) << c.name;
        // However the export ended, no modal window may be left open to block FL.
        EXPECT_TRUE(find_modal_window().empty()) << c.name;
    }
}

TEST(AudioExport, FlsErrorEndsTheExportAndReachesFlsHandler) {
    take_fl_exceptions_in_host_frames();
    ExportFixture f;
    f.script.raise_error = true;
    const std::string path = f.folder + "/raised.wav";
    std::string error;
    ASSERT_TRUE(request_export(path, EXPORT_FORMAT_WAV, false, error)) << error;
    uint64_t mark = log_mark();
    // FL's handler shows its message in a window; the user closes it.
    sim_set_modal_pump([&f] {
        // This pump replaces the fixture's own, so it has to take the turn itself before it plays
        // the user closing FL's message.
        f.turn();
        std::string texts;
        if (find_modal_window() == "FL Studio") fl_dialog("ok", texts);
    });
    std::string message, phase;
    // Waits for two things that may come in either order, the export's end and FL's handler having
    // shown the error; stopping at the first could miss the other.
    for (int i = 0; i < 200 && (export_state(message, phase) == EXPORT_PENDING || fl_errors_shown().empty()); ++i) f.turn();
    EXPECT_EQ(export_state(message, phase), EXPORT_FAILED);
    EXPECT_EQ(phase, "failed");
    EXPECT_EQ(message, "FL raised an error during the export (see FL's message)");
    EXPECT_EQ(fl_errors_shown(), (std::vector<std::string>{"Error while rendering: the output could not be written"}));
    // The failed render must not leave the host in offline mode.
    EXPECT_FALSE(is_offline_render());
    EXPECT_EQ(logged_since(mark, "export failed: FL raised an error during the export").size(), 1u);
    // Not busy any more: the next export runs.
    f.script.raise_error = false;
    // Goes through the same fixture and image, so whatever the failure left behind would show
    // here.
    EXPECT_EQ(f.run(f.folder + "/after.wav", EXPORT_FORMAT_WAV, message), EXPORT_DONE) << message;
}

TEST(AudioExport, EnterIgnoredThreeTimesThenTheUserStarts) {
    ExportFixture f;
    f.script.enters_ignored = 3;
    // The user acts on the message the driver gives after its own presses have had no effect.
    f.user_starts_after_message = true;
    const std::string path = f.folder + "/late.wav";
    std::string message;
    ASSERT_EQ(f.run(path, EXPORT_FORMAT_WAV, message), EXPORT_DONE) << message;
    std::vector<uint32_t> presses = engine_export_calls().enter_times;
    ASSERT_EQ(presses.size(), 4u);  // three of the driver's, at 0, 3 and 6 s, then the user's
    // The subtraction is unsigned, so this checks both ends: a gap of 3100 ms gives 100 and
    // passes, while 2900 ms wraps round to more than four billion and fails.
    EXPECT_LE(presses[1] - presses[0] - 3000, 200u);
    EXPECT_LE(presses[2] - presses[1] - 3000, 200u);
    // The driver's third press also gets its full wait before the user is asked to step in.
    EXPECT_GT(presses[3] - presses[2], 3000u);
}

// Each refusal is checked for its exact text and for leaving no export pending. The same existing
// file is then accepted with overwrite set, which shows that the flag makes the difference.
TEST(AudioExport, RequestsRefusedBeforeAnythingIsScheduled) {
    ExportFixture f;
    const std::string existing = f.folder + "/there.wav", folder = f.folder + "/folder.wav";
    const std::string link = f.folder + "/link.wav";
    std::ofstream(existing) << "x";
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(existing, link);
    struct Case {
        std::string path;
        int format;
        std::string error;
        // Last and with a default, so that rows leave it out unless they ask to replace something.
        bool overwrite = false;
    };
    const Case cases[] = {
        {"song.wav", 3, "path must be an absolute .wav path"},
        {"\\\\server\\share\\song.wav", 3, "path must be an absolute .wav path"},
        {f.folder + "/song.WAV", 4, "path must be an absolute .mp3 path"},
        {f.folder + "/song.mp3", 3, "path must be an absolute .wav path"},
        {"/a.wav", 3, "path must be an absolute .wav path"},
        {f.folder + "/song.wav", 5, "format must be wav or mp3"},
        {existing, 3, "the file already exists: " + existing},
        {f.folder + "/missing/song.wav", 3, "the folder does not exist: " + f.folder + "/missing/song.wav"},
        // Replacing never takes a folder or a link (nor what it leads to).
        {folder, 3, "the file already exists: " + folder, true},
        {link, 3, "the file already exists: " + link, true},
        {f.folder + "/song.mp3", 3, "path must be an absolute .wav path", true},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(request_export(c.path, c.format, c.overwrite, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        std::string message, phase;
        EXPECT_NE(export_state(message, phase), EXPORT_PENDING) << c.path;
    }
    // Neither the folder nor the link was removed by the requests that asked to overwrite them.
    EXPECT_TRUE(std::filesystem::is_directory(folder) && std::filesystem::is_symlink(link));
    // The link's target is intact too, so the request was not carried through the link.
    EXPECT_TRUE(std::filesystem::is_regular_file(existing));
    std::string error;
    ASSERT_TRUE(request_export(existing, 3, true, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(existing)) << "the replaced file is removed before FL renders";
    // The first export has had no turn yet and is still pending, which is enough to refuse
    // another.
    EXPECT_FALSE(request_export(f.folder + "/second.wav", 3, false, error));
    EXPECT_EQ(error, "an export is already running");
    std::string message;
    // Lets the accepted export end while the fixture's hooks still exist; `error` just receives
    // the phase here.
    for (int i = 0; i < 2000 && export_state(message, error) == EXPORT_PENDING; ++i) f.turn();
}

// Places entries of either layout in an image and expects the lookup to succeed with exactly one
// usable candidate. None, or one whose address is kept nowhere, reads as not found; two read as
// ambiguous, whether or not their shapes match.
TEST(AudioExport, TheEntryOfEachLayoutIsFoundOnlyAlone) {
    struct Case {
        const char* name;
        int version;
        bool omit;
        // These add to the image's own entry unless `omit` is set: one more beside it makes the 2
        // candidates of the error text.
        int more_2025, more_2026;  // entries placed besides FL's, their addresses kept
        bool kept;
        std::string error;
    };
    const std::string not_found =
        "FL's export routine was not found in this FL version (known: FL 2025.1.5 and FL 2026.1.6 layouts; ";
    const Case cases[] = {
        {"FL 2025", 25, false, 0, 0, true, ""},
        {"FL 2026", 26, false, 0, 0, true, ""},
        {"no entry", 25, true, 0, 0, true, not_found + "0 thunk candidates)"},
        {"an entry whose address FL keeps nowhere", 25, true, 1, 0, false, not_found + "1 thunk candidates)"},
        {"two entries of FL 2025's shape", 25, false, 1, 0, true,
         "FL's export routine could not be identified (2 candidates)"},
        {"one of each shape", 25, false, 0, 1, true, "FL's export routine could not be identified (2 candidates)"},
    };
    for (const Case& c : cases) {
        use_private_temp_folder();
        EngineImageOptions options;
        options.version = c.version;
        // Takes out the image's own entry, so that just the ones placed below remain.
        if (c.omit) options.omit = {"export.entry"};
        options.extra = [&c](ImageBuilder& b) {
            for (int i = 0; i < c.more_2025; ++i) place_export_entry(b, "test.entry25." + std::to_string(i), false, c.kept);
            for (int i = 0; i < c.more_2026; ++i) place_export_entry(b, "test.entry26." + std::to_string(i), true, c.kept);
        };
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
        // The lookup has to be made afresh for each image, or a case could be answered with the
        // previous one's result.
        forget_export_lookup();
        EXPECT_EQ(resolve_export_routine(error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

}  // namespace
