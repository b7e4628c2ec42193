/*
 * Checks how the home folder is chosen from the environment and how the path guards rule on paths
 * under it. The fixture builds a real folder tree in a fresh temporary folder and points
 * PLIVETFL_HOME at it before each test, because the guards look at the disk. The extension check
 * at the end works on names alone and needs no folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "workers/home_folder.h"

namespace fs = std::filesystem;

namespace {

class HomeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/plivetfl-home-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        home = root + "/home";
        fs::create_directories(home + "/cache/separations/job1/stems");
        fs::create_directories(root + "/outside");
        setenv("PLIVETFL_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLIVETFL_HOME");
        fs::remove_all(root);
    }
    std::string root, home;
};

TEST_F(HomeFolder, TheVariableRulesAndItsLengthLimit) {
    EXPECT_EQ(home_folder(), home);
    EXPECT_EQ(separators_root(), home + "/separators");
    setenv("PLIVETFL_HOME", "", 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    EXPECT_EQ(home_folder(), root + "/data/PlivetFL") << "empty counts as unset";
    // The slash and 518 letters make 519 bytes, which is still accepted; with one letter more the
    // home is empty, and even a path below the old home is no longer inside.
    setenv("PLIVETFL_HOME", ("/" + std::string(518, 'h')).c_str(), 1);
    EXPECT_EQ(home_folder().size(), 519u);
    setenv("PLIVETFL_HOME", ("/" + std::string(519, 'h')).c_str(), 1);
    EXPECT_EQ(home_folder(), "");
    EXPECT_EQ(separators_root(), "");
    EXPECT_FALSE(is_inside_home(home + "/x"));
}

struct Case {
    const char* relative;
    bool inside;
    bool job;
};

TEST_F(HomeFolder, GuardsJudgeTheResolvedPath) {
    // By its text a path through this link lies in the home, but it resolves to the folder
    // outside.
    fs::create_symlink(root + "/outside", home + "/cache/escape");
    // Starts with the text "separations", so a bare prefix comparison would take its job for a job
    // folder.
    fs::create_directories(home + "/cache/separationsX/job");
    const Case cases[] = {
        {"", false, false},
        {"/cache/separations", true, false},
        {"/cache/separations/job1", true, true},
        {"/cache/separations/job1/", true, true},
        {"/cache/separations/job1/stems", true, false},
        {"/cache/separations/not-there", true, false},
        {"/cache/separationsX/job", true, false},
        {"/cache/../../outside", false, false},
        {"/cache/escape/file.wav", false, false},
        {"/new/file.json", true, false},
    };
    for (const Case& c : cases) {
        std::string path = home + c.relative;
        std::string base, job;
        EXPECT_EQ(is_inside_home(path), c.inside) << c.relative;
        EXPECT_EQ(is_job_folder(path, base, job), c.job) << c.relative;
        if (c.job) {
            // The row with a trailing slash must give the same path without it.
            EXPECT_EQ(job, home + "/cache/separations/job1");
        }
    }
    EXPECT_FALSE(is_inside_home("relative/path"));
}

TEST(WavExtension, Names) {
    struct Name {
        const char* path;
        bool wav;
    };
    const Name names[] = {
        {"take.WAV", true},  {"/a/b/take.wav", true}, {"/a/.wav", false},   {"take.wav.bak", false},
        {"take.wave", false}, {"take", false},        {"/a.wav/take", false}, {"..", false},
    };
    for (const Name& n : names) EXPECT_EQ(has_wav_extension(n.path), n.wav) << n.path;
}

}  // namespace
