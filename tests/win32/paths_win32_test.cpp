// UTF-8 paths that are not ASCII reach the system as UTF-16, and the home
// folder's guards compare Windows paths without regard to letter case.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "python/file_functions.h"
#include "workers/home_folder.h"

namespace {

// "José" and "мир": outside every single-byte code page at once.
const std::string WIDE_NAME = "plivetfl-Jos\xc3\xa9-\xd0\xbc\xd0\xb8\xd1\x80";

struct Win32Utf8Paths : ::testing::Test {
    void SetUp() override {
        // The running test's name is part of the folder, so tests of this fixture that run side by
        // side do not delete each other's files.
        home = temp_folder() + WIDE_NAME + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // job1 is the one job folder that exists; the guard test asks for it as JOB1, and for
        // job2, which is never made.
        std::filesystem::create_directories(path_from_utf8(home + "\\cache\\separations\\job1"));
        ASSERT_TRUE(set_environment_value("PLIVETFL_HOME", home));
    }
    void TearDown() override {
        set_environment_value("PLIVETFL_HOME", "");
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(path_from_utf8(home), ignored);
    }
    std::string home;
};

TEST_F(Win32Utf8Paths, HomeGuardsCompareWithoutCase) {
    ASSERT_EQ(home_folder(), home);
    std::string upper = home;
    // Only ASCII letters change. The bytes of the accented and Cyrillic letters lie outside a to
    // z, so the name stays valid UTF-8.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string forward = home;
    for (char& c : forward)
        if (c == '\\') c = '/';
    // The less obvious rows: in "\\cache\\..\\..\\outside.wav" the first ".." cancels cache and
    // the second cancels the home folder, which leaves a file beside it. "-evil" begins with the
    // same characters as the home folder, so a bare prefix comparison would let it in. The home
    // folder itself does not count as inside.
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {home + "\\cache\\take.wav", true},
        {upper + "\\CACHE\\take.wav", true},
        {forward + "/cache/take.wav", true},
        {home + "\\cache\\..\\..\\outside.wav", false},
        {home + "-evil\\take.wav", false},
        {home, false},
        {"relative\\take.wav", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_inside_home(c.path), c.inside) << c.path;
    std::string base, job;
    EXPECT_TRUE(is_job_folder(upper + "\\cache\\separations\\JOB1", base, job));
    EXPECT_FALSE(is_job_folder(home + "\\cache\\separations\\job2", base, job));
}

TEST_F(Win32Utf8Paths, StreamNamesAreNoWavFiles) {
    // The part before the stream's colon decides: "take.wav:extra" is a stream of a WAV file,
    // "take.txt:x.wav" one of a text file. The colon after a drive letter starts no stream.
    struct Case {
        const char* name;
        bool wav;
    } cases[] = {{"take.WAV", true}, {"take.wav:extra", true}, {"take.txt:x.wav", false}, {"C:\\a\\take.wav", true}};
    for (const Case& c : cases) EXPECT_EQ(has_wav_extension(c.name), c.wav) << c.name;
}

TEST_F(Win32Utf8Paths, FileFunctionsKeepTheNamesAsWritten) {
    const std::string file = home + "\\notes-\xc3\xa9t\xc3\xa9.json";
    std::string error;
    ASSERT_TRUE(write_json_file(file, "{\"a\": 1}", error)) << error;
    EXPECT_TRUE(std::filesystem::exists(path_from_utf8(file)));
    auto bytes = read_file_bytes(file);
    ASSERT_TRUE(bytes.has_value());
    // The bytes come back exactly as given, with no byte order mark or line end added.
    EXPECT_EQ(*bytes, "{\"a\": 1}");
    // SetUp makes only folders, so the file just written is the one match, and its full path must
    // carry the same UTF-8 bytes.
    std::vector<std::string> found = list_files(home, ".json", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], file);
    EXPECT_EQ(remove_json_file(file, error), 1);
}

TEST_F(Win32Utf8Paths, TheLogFollowsATemporaryFolderOfAnyName) {
    // Saved to be put back below, because the environment belongs to the whole process and not to
    // this test.
    const std::string saved = environment_value("TMP");
    ASSERT_TRUE(set_environment_value("TMP", home));
    // Asked for while TMP names the home folder, which SetUp has already created, so that the log
    // line has a folder to go to.
    const std::string path = log_file_path();
    log_line("a line in a folder named " + WIDE_NAME);
    set_environment_value("TMP", saved);
    EXPECT_EQ(path, home + "\\plivetfl-bridge.log");
    EXPECT_TRUE(std::filesystem::exists(path_from_utf8(path)));
}

}  // namespace
