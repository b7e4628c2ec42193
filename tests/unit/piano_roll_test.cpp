// Piano-roll scripts on simulated engine images: FL's two chain layouts, the
// string record FL's runner gets, Python's lock around it, and the result file.
#include <fstream>
#include <iterator>

#include "engine_routines_support.h"
#include "platform/folders.h"

namespace {

// The lock's two functions are lambdas without captures, so what they count has to live outside
// them.
int released = 0, restored = 0;
// An arbitrary value that is only compared, never dereferenced. It shows that the restore gets
// exactly what the release returned.
void* token = reinterpret_cast<void*>(0x5eed);
void* restored_with = nullptr;

const PythonLockRelease COUNTING_LOCK{[] {
                                          ++released;
                                          return token;
                                      },
                                      [](void* saved) {
                                          ++restored;
                                          restored_with = saved;
                                      }};

// A file that cannot be opened reads as an empty string, so tests check existence separately where
// the difference matters.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

class PianoRoll : public EngineRoutines {
protected:
    // The counters are globals and outlive each test, so they are reset here. The folder text must
    // end in a slash, since the tests append file names to it directly.
    void SetUp() override {
        EngineRoutines::SetUp();
        released = restored = 0;
        restored_with = nullptr;
        ASSERT_TRUE(private_temp_folder(folder, error)) << error;
    }
    bool run(const std::string& source, const std::string& result_path) {
        // This marker tells a run that never wrote the result from one that set it to empty.
        result = "unset";
        return pr_run_script(source, result_path, COUNTING_LOCK, result, error);
    }
    std::string folder, error, result;
};

TEST_F(PianoRoll, ReadyAcrossFlsLayouts) {
    struct Case {
        const char* what;
        std::set<std::string> omit;
        bool runner;
    };
    // Readiness has three values: -1 when no layout is found, 0 while the editor does not exist
    // and 1 once it does. The middle row can reach 1 and still has no runner, so a script is
    // refused there before the lock is released.
    const Case cases[] = {
        {"FL with the runner", {}, true},
        {"FL without the runner", {"pr.runner"}, false},
        {"neither layout", {"pr.runner", "pr.chain"}, false},
    };
    for (const Case& c : cases) {
        EngineImageOptions options;
        options.omit = c.omit;
        build(options);
        PianoRollRunnerInfo info = locate_pr_script_runner();
        bool known = !c.omit.count("pr.chain");
        EXPECT_EQ(info.runner != 0, c.runner) << c.what;
        EXPECT_EQ(info.block_size, c.runner ? 80u : 88u) << c.what;
        EXPECT_EQ(piano_roll_ready(), known ? 0 : -1) << c.what;
        engine_show_piano_roll();
        EXPECT_EQ(piano_roll_ready(), known ? 1 : -1) << c.what;
        if (!c.runner) {
            EXPECT_FALSE(run("def apply(form): pass\n", folder + "r.txt")) << c.what;
            EXPECT_EQ(error, "this FL build has no piano roll script runner that PlivetFL recognizes");
            EXPECT_EQ(released, 0);
        }
    }
}

// One plain site alone is enough, as the test above shows. Two sites that name different base
// variables give no way to choose between them, so the base stays 0.
TEST_F(PianoRoll, ChainSitesThatDisagreeFindNothing) {
    EngineImageOptions options;
    options.omit = {"pr.runner"};
    options.extra = [](ImageBuilder& b) {
        // A second chain site of FL's plain layout through another base variable.
        place(b, IMAGE_DATA, "pr.other_base", "00 00 00 00 00 00 00 00");
        place(b, IMAGE_CODE, "", "48 8B 15 {disp32 pr.other_base} 48 8B 12 48 8B 92 68 0C 00 00 48 8B 92 7C 05 00 00 C3");
    };
    build(options);
    PianoRollRunnerInfo info = locate_pr_script_runner();
    EXPECT_EQ(info.base, 0u);
    EXPECT_EQ(info.block_size, 88u);
    EXPECT_EQ(piano_roll_ready(), -1);
}

TEST_F(PianoRoll, RunnerGetsAConstantStringWithThePythonLockReleased) {
    build();
    // This refused run must not touch the lock, which is why the counters below stand at 1 after
    // two runs.
    EXPECT_FALSE(run("x", folder + "r.txt"));
    EXPECT_EQ(error, "FL is not ready yet: the piano roll editor does not exist yet. Try again in a moment.");
    engine_show_piano_roll();
    const std::string result_file = folder + "result.txt";
    std::ofstream(result_file) << "stale from an earlier run";
    // The count of 33 carries the text past the NUL at offset 26. The six letters after it must
    // not reach the script file.
    ASSERT_TRUE(run(std::string("def apply(form):\n    pass\n\0ignored", 33), result_file)) << error;
    EXPECT_EQ(result, "") << "the stale result was removed before the run";
    EXPECT_FALSE(exists(result_file));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(restored_with, token);

    const std::string script = folder + PIANO_ROLL_SCRIPT_NAME;
    EXPECT_EQ(read_all(script), "def apply(form):\n    pass\n") << "written up to the NUL, kept after the run";
    EnginePianoRollCalls& calls = engine_piano_roll_calls();
    ASSERT_EQ(calls.runs, 1);
    EXPECT_TRUE(calls.record_valid);
    EXPECT_EQ(calls.last_path, script);
    // The count of 12 is needed because the bytes contain NULs, which would otherwise end the
    // string at once.
    std::string expected("\0\0\0\0\xB0\x04\x02\0\xFF\xFF\xFF\xFF", 12);
    // The length counts characters, not bytes. A path of 10 characters gives 10 here, then 20
    // bytes of text and 2 zero bytes at the end.
    uint32_t n = static_cast<uint32_t>(script.size());
    expected.append(reinterpret_cast<const char*>(&n), 4);
    // Adding a zero byte to each char is correct only while the path is plain ASCII.
    for (char c : script) expected += {c, '\0'};
    expected += std::string(2, '\0');
    EXPECT_EQ(calls.last_record, expected);
}

TEST_F(PianoRoll, ResultReadAndRemoved) {
    build();
    engine_show_piano_roll();
    const std::string result_file = folder + "notes.json";
    EngineProjectHooks hooks;
    // The hook writes the file while the runner is being called. That is after any stale result
    // was removed, so this text must be what the run reads back.
    hooks.run_piano_roll_script = [&](const std::string&) { std::ofstream(result_file) << "{\"notes\": 4}"; };
    engine_set_project_hooks(hooks);
    ASSERT_TRUE(run("def apply(form): pass\n", result_file)) << error;
    EXPECT_EQ(result, "{\"notes\": 4}");
    EXPECT_FALSE(exists(result_file));
}

TEST_F(PianoRoll, ResultOnlyDirectlyInThePrivateFolder) {
    build();
    engine_show_piano_roll();
    const std::string outside = std::string(std::getenv("TMPDIR")) + "/keep.txt";
    std::ofstream(outside) << "not the bridge's";
    ::mkdir((folder + "sub").c_str(), 0700);
    // The paths lie elsewhere, in a subfolder, or climb out with "..", and one is the folder
    // itself. The script's own name is refused although it lies directly in the folder, because
    // the result would share a file with the script.
    for (const std::string& path : {outside, folder + "sub/r.txt", folder + "../keep.txt", folder,
                                    folder + PIANO_ROLL_SCRIPT_NAME, std::string("r.txt")}) {
        EXPECT_FALSE(run("def apply(form): pass\n", path)) << path;
        EXPECT_EQ(error, "the piano roll result file must lie directly in " + folder + ": " + path);
    }
    // A run removes an old result file before it starts, so the unchanged text shows that the path
    // was refused before that removal.
    EXPECT_EQ(read_all(outside), "not the bridge's");
    EXPECT_EQ(engine_piano_roll_calls().runs, 0);
}

}  // namespace
