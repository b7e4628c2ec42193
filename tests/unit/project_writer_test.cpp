// Saving through FL's project writer in the simulated engine: the locator,
// the ordered checks of a save in place and of a copy, the deferred save on
// the host's timers, a fault inside the writer, and starting a program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/host_timers.h"
#include "devhost/engine/project_routines.h"
#include "engine/fault_guard.h"
#include "engine/fl_string.h"
#include "engine/project_writer.h"
#include "engine_test_support.h"
#include "platform/process.h"
#include "tests/support/test_folder.h"

namespace {

// Prints the address with %p, the form the tests then search for in project_writer_text.
std::string hex_pointer(uintptr_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(address));
    return text;
}

// The located writer, the disabled labels, the writer source and the save script all live outside
// the test object. SetUp therefore clears each of them before it builds the engine, and gives
// every test its own folder for real files.
class ProjectWriter : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_temp_folder();
        forget_project_writer();
        forget_disabled_labels();
        engine_set_project_writer_source(nullptr);
        engine_set_save_script(SAVE_WRITES);
        EngineImageOptions options;
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
        char pattern[] = "/tmp/plivetfl-save-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    void TearDown() override {
        // Put back here as well, so a test that ends early on a failed ASSERT does not leave a
        // failing writer behind.
        engine_set_save_script(SAVE_WRITES);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) { return dir + "/" + name; }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }
    // FL keeps the file name and the project path in two variables, and the tests set them apart
    // to play untitled and zipped projects.
    void open_project_named(const std::string& flp_name, const std::string& project_path) {
        engine_set_project_file(utf8_to_utf16(flp_name), utf8_to_utf16(project_path));
    }
    // Pumps the host's timers until the save has ended.
    SaveState wait_for_save(std::string& text) {
        // A pending save moves on only when this loop runs the due timers; sleeping alone would
        // never finish it. 500 rounds of 2 ms give it at least a second, and after that the state
        // is returned as it stands, still pending if it is stuck.
        for (int i = 0; i < 500; ++i) {
            run_due_host_timers();
            SaveState s = project_save_state(text);
            if (s != SAVE_PENDING) return s;
            ::usleep(2000);
        }
        return project_save_state(text);
    }
    std::string dir;
};

}  // namespace

TEST_F(ProjectWriter, LocatesTheWriterAndTheVariables) {
    open_project_named(path("song.flp"), path("song.flp"));
    std::string error;
    ASSERT_TRUE(resolve_project_writer(error)) << error;
    std::string text = project_writer_text();
    EXPECT_NE(text.find("flags=0x20"), std::string::npos) << text;
    EXPECT_NE(text.find("flp_var=" + hex_pointer(engine_image_address("project.flp_name_var")) + " valid=1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path_var=" + hex_pointer(engine_image_address("project.path_var"))), std::string::npos);
    // The first and the last match differ only when the text has at least two of them, one for
    // each variable.
    EXPECT_NE(text.find("valid=1 "), text.rfind("valid=1 ")) << "both variables valid: " << text;
    EXPECT_EQ(text.find("writer=" + hex_pointer(engine_image_address("project.writer"))), 0u) << text;
    EXPECT_EQ(project_flp_path(error), path("song.flp"));

    // Untitled: FL's project-path variable holds an empty string.
    open_project_named("untitled.flp", "");
    // The two calls report a missing path differently: this one with a null pointer, the next with
    // an empty string and a message.
    EXPECT_EQ(saved_project_flp_path(), nullptr);
    EXPECT_EQ(project_flp_path(error), "");
    EXPECT_EQ(error, "the current project has no saved .flp path");
    text = project_writer_text();
    // The variable with the name still counts as valid, while the one holding an empty path is
    // shown with valid=0.
    EXPECT_NE(text.find("valid=1 |"), std::string::npos) << text;
    EXPECT_NE(text.find("valid=0 "), std::string::npos) << text;
}

TEST_F(ProjectWriter, AFailedSearchIsNotRepeated) {
    // Without the module the search has nothing to look through and fails.
    unregister_host_module("FLEngine_x64.dll");
    std::string error;
    EXPECT_FALSE(resolve_project_writer(error));
    EXPECT_EQ(error, "FL's save routine was not found (FL version changed?)");
    EngineImageOptions options;
    // The engine is whole again, so a second search would succeed. The call below still fails,
    // which shows that the first result was kept; forget_project_writer in SetUp is what clears it
    // for the next test.
    ASSERT_TRUE(build_engine_image(options, error));
    // Cleared so that the message must come from the second call.
    error.clear();
    EXPECT_FALSE(resolve_project_writer(error));
    EXPECT_EQ(error, "FL's save routine was not found (FL version changed?)");
    EXPECT_NE(project_writer_text().find("writer=(nil)"), std::string::npos) << project_writer_text();
}

// Each row passes every check before its own: the order is the save's.
TEST_F(ProjectWriter, SaveInPlaceChecksInOrder) {
    write("song.flp", "FLhd old");
    write("song.zip", "PK");
    struct Case {
        const char* name;
        std::string flp_name, project_path;
        SaveScript script;
        std::string message;  // "" for a save that succeeds
    };
    const std::string song = path("song.flp");
    // The rows that keep SAVE_WRITES but expect a message stop at a check ahead of the writer. The
    // other failing rows pass those checks and fail on what the writer returns or leaves on disk,
    // so their project is the real song.flp.
    const Case cases[] = {
        {"no .flp name at all", "song", "", SAVE_WRITES,
         "the current project has no saved .flp path (untitled): use Save as in FL first"},
        {"untitled", "untitled.flp", "", SAVE_WRITES, "the project is untitled: use Save as in FL first"},
        {"untitled in any case, not looked for on disk", path("Untitled.FLP"), path("Untitled.FLP"), SAVE_WRITES,
         "the project is untitled: use Save as in FL first"},
        {"zipped", song, path("song.zip"), SAVE_WRITES,
         "the open project is not a plain .flp (zip/package): save it as .flp in FL first"},
        {"not on disk", path("gone.flp"), path("gone.flp"), SAVE_WRITES,
         "the current project file does not exist on disk: " + path("gone.flp")},
        {"FL reports failure", song, song, SAVE_RETURNS_ZERO, "FL reported that saving failed"},
        {"no FLhd", song, song, SAVE_WITHOUT_HEADER,
         "saved file is not a plain FL project (no FLhd header): " + song},
        {"the temporary file left after a reported success", song, song, SAVE_LEAVES_TEMP,
         "FL left its temporary file " + song + "~ behind; check the save"},
        {"saved", song, song, SAVE_WRITES, ""},
    };
    // The temporary file is removed before each row; otherwise the one left by the row before the
    // last would make the final save fail.
    for (const Case& c : cases) {
        ::unlink((song + "~").c_str());
        open_project_named(c.flp_name, c.project_path);
        engine_set_save_script(c.script);
        // The counter runs on through all rows, so each row looks at the difference.
        int calls = engine_project_writer_calls();
        std::string error;
        bool ok = save_project_in_place(error);
        EXPECT_EQ(ok, c.message.empty()) << c.name << ": " << error;
        EXPECT_EQ(error, c.message) << c.name;
        // True for a scripted failure or a success, where the writer must run exactly once. A row
        // refused by an earlier check must not call it at all.
        bool reached_writer = c.script != SAVE_WRITES || c.message.empty();
        EXPECT_EQ(engine_project_writer_calls() - calls, reached_writer ? 1 : 0) << c.name;
    }
    // The last row is the successful save, so the file, the missing temporary and the recorded
    // path all come from it.
    EXPECT_EQ(read(song).substr(0, 4), "FLhd");
    EXPECT_FALSE(exists(song + "~"));
    EXPECT_EQ(engine_project_writer_last_path(), utf8_to_utf16(song));
}

TEST_F(ProjectWriter, SaveCopyChecksTable) {
    write("song.flp", "FLhd");
    open_project_named(path("song.flp"), path("song.flp"));
    struct Case {
        std::string target;
        SaveScript script;
        std::string message;
    };
    // A name that is only ".flp" does not count as a .flp path, and a bare "copy.flp" has no
    // folder to check. A copy without the FLhd header gives the same message as a writer that
    // reports failure, unlike a save in place.
    const Case cases[] = {
        {path("copy.wav"), SAVE_WRITES, "the copy must be a .flp path"},
        {".flp", SAVE_WRITES, "the copy must be a .flp path"},
        {path("song.flp"), SAVE_WRITES, "the copy already exists (never overwritten): " + path("song.flp")},
        {"copy.flp", SAVE_WRITES, "the folder of the copy does not exist: copy.flp"},
        {path("none/copy.flp"), SAVE_WRITES, "the folder of the copy does not exist: " + path("none/copy.flp")},
        {path("failed.flp"), SAVE_RETURNS_ZERO, "FL could not write the copy " + path("failed.flp")},
        {path("zip.flp"), SAVE_WITHOUT_HEADER, "FL could not write the copy " + path("zip.flp")},
        {path("Copy One.FLP"), SAVE_WRITES, ""},
    };
    for (const Case& c : cases) {
        engine_set_save_script(c.script);
        std::string error;
        EXPECT_EQ(save_project_copy(c.target, error), c.message.empty()) << c.target << ": " << error;
        EXPECT_EQ(error, c.message) << c.target;
    }
    // The writer takes the copy's path only as an FL string, header and all.
    EXPECT_EQ(read(path("Copy One.FLP")).substr(0, 4), "FLhd");
    EXPECT_EQ(engine_project_writer_last_path(), utf8_to_utf16(path("Copy One.FLP")));
    // Saving a copy leaves the open project's own file as it was.
    EXPECT_EQ(read(path("song.flp")), "FLhd");
}

TEST_F(ProjectWriter, ScheduledSavesRunOnTheHostsTimer) {
    write("song.flp", "FLhd");
    open_project_named(path("song.flp"), path("song.flp"));
    uint64_t mark = log_mark();
    std::string error, text;
    EXPECT_EQ(project_save_state(text), SAVE_IDLE);
    // An empty path means a save in place; any other path is the target of a copy.
    ASSERT_TRUE(schedule_project_save("", error)) << error;
    // Refused while the first is waiting, and the path given here must not replace the first one:
    // the result below still names song.flp.
    EXPECT_FALSE(schedule_project_save(path("other.flp"), error));
    EXPECT_EQ(error, "a save is already pending");
    EXPECT_EQ(project_save_state(text), SAVE_PENDING);
    EXPECT_EQ(wait_for_save(text), SAVE_SAVED);
    EXPECT_EQ(text, path("song.flp"));
    EXPECT_EQ(host_timers_alive(), 0) << "the timer kills itself";
    EXPECT_EQ(logged_since(mark, "saved " + path("song.flp")).size(), 1u);

    // The script is read when the timer runs the save, so it has to stay set until wait_for_save
    // returns.
    engine_set_save_script(SAVE_RETURNS_ZERO);
    ASSERT_TRUE(schedule_project_save(path("copy.flp"), error)) << error;
    EXPECT_EQ(wait_for_save(text), SAVE_FAILED);
    EXPECT_EQ(text, "FL could not write the copy " + path("copy.flp"));
    EXPECT_EQ(logged_since(mark, "save failed: FL could not write the copy").size(), 1u);
    // A finished save keeps its result until the next one.
    EXPECT_EQ(project_save_state(text), SAVE_FAILED);
    engine_set_save_script(SAVE_WRITES);
    // The same target as the failed try. This works only if that try left no file there, since an
    // existing copy is refused.
    ASSERT_TRUE(schedule_project_save(path("copy.flp"), error)) << error;
    EXPECT_EQ(wait_for_save(text), SAVE_SAVED);
    EXPECT_EQ(text, path("copy.flp"));
}

namespace {

bool faulting_source(const std::string&, bool, SaveScript&, std::string&) {
    // An address in the first page, which is not mapped, so the store faults. Volatile keeps the
    // compiler from seeing the constant and dropping or changing the store. The return is never
    // reached.
    volatile uintptr_t address = 0x20;
    *reinterpret_cast<volatile int*>(address) = 1;
    return false;
}

}  // namespace

TEST_F(ProjectWriter, AFaultInsideTheWriterDisablesItsLabel) {
    write("song.flp", "FLhd");
    open_project_named(path("song.flp"), path("song.flp"));
    engine_set_project_writer_source(faulting_source);
    std::string error;
    // The fault has to come back as a failed save with a message, and the test process must live
    // on.
    EXPECT_FALSE(save_project_in_place(error));
    EXPECT_NE(error.find("project save"), std::string::npos) << error;
    EXPECT_NE(disabled_labels_text().find("project save"), std::string::npos);
    // The writer works again from here, so the second failure can come only from the disabled
    // label.
    engine_set_project_writer_source(nullptr);
    EXPECT_FALSE(save_project_in_place(error));
    EXPECT_NE(error.find("disabled"), std::string::npos) << error;
    // The copy runs under its own label.
    EXPECT_TRUE(save_project_copy(path("copy.flp"), error)) << error;
}

TEST_F(ProjectWriter, OpenRefusesAMissingProject) {
    std::string error;
    EXPECT_FALSE(open_project(path("missing.flp"), error));
    EXPECT_EQ(error, "project not found: " + path("missing.flp"));
}

TEST(StartProgram, TheChildInheritsNoDescriptor) {
    TestFolder folder("plivetfl-spawn");
    ASSERT_TRUE(folder.made());
    const std::string dir = folder.path;
    // Opened without O_CLOEXEC, so a plain fork and exec would hand it to the child, and the
    // listing would then show one more number than the four expected.
    int kept_open = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(kept_open, 3);
    std::string out = dir + "/fds", error;
    // The shell lists into a .tmp file and then renames it. A rename shows the whole file at once,
    // so the loop below never reads half a list.
    ASSERT_TRUE(start_program("/bin/sh", {"-c", "ls /proc/self/fd > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'"},
                              error))
        << error;
    std::string listing;
    // The program runs on by itself, so its result is waited for: up to 500 rounds of 10 ms, about
    // five seconds. A file that is not there yet reads as empty and keeps the loop going.
    for (int i = 0; i < 500 && listing.empty(); ++i) {
        ::usleep(10000);
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        listing = s.str();
    }
    ::close(kept_open);
    // ls's own 0, 1, 2 and the folder it reads.
    EXPECT_EQ(listing, "0\n1\n2\n3\n");
    std::string missing_error;
    // A program that cannot be run is reported by the call itself, with a message, and not only by
    // a child that ends early.
    EXPECT_FALSE(start_program(dir + "/no-such-program", {}, missing_error));
    EXPECT_FALSE(missing_error.empty());
    std::system(("rm -rf '" + dir + "'").c_str());
}
