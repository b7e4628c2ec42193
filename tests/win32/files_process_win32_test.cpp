// Files, folders, programs and thread timers of the Windows back-end.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/timers.h"

namespace {

// A fresh folder of this test in the temporary folder.
std::string test_folder() {
    // The running test's name keeps the tests out of each other's folders. temp_folder() already
    // ends in a backslash, so none is added before the name.
    std::string dir = temp_folder() + "plivetfl-win32-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
    // The result is ignored because the folder may remain from an earlier run. Files in it may
    // remain too, so tests that need a missing file delete it first or pick a fresh name.
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

// A missing file reads as an empty text, which lets a test poll for a file another program has yet
// to write.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Win32Paths, WindowsPathRules) {
    // "C:relative" starts from the current folder of drive C, and a single leading backslash from
    // the root of the current drive. Both depend on the process's state, so neither is absolute.
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:\\Users\\a", true}, {"c:/Users/a", true}, {"\\\\server\\share\\f", true}, {"C:relative", false},
        {"\\rooted-on-the-drive", false}, {"relative\\f", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
    EXPECT_TRUE(paths_ignore_case());
    EXPECT_TRUE(paths_have_streams());
    EXPECT_STREQ(path_separator(), "\\");
    EXPECT_TRUE(is_path_separator('/') && is_path_separator('\\') && !is_path_separator(':'));
    std::string tmp = temp_folder();
    EXPECT_TRUE(is_absolute_path(tmp)) << tmp;
    EXPECT_EQ(tmp.back(), '\\');
    for (const char* kind : {"documents", "appdata", "localappdata", "music"})
        EXPECT_TRUE(is_absolute_path(known_folder(kind))) << kind << ": " << known_folder(kind);
    // Kinds are matched with their case, and an unknown one gives an empty text.
    EXPECT_EQ(known_folder("Documents"), "");
}

TEST(Win32Files, KindsNewFilesAndCopies) {
    const std::string dir = test_folder();
    // The two escaped bytes are é in UTF-8, so the copy's name shows that paths are passed on as
    // UTF-8. It is removed through the platform's own function, since DeleteFileA reads names in
    // the active code page.
    const std::string file = dir + "a.txt", copy = dir + "b \xc3\xa9.txt";
    DeleteFileA(file.c_str());
    remove_file_at(copy);
    EXPECT_EQ(path_kind(dir), PATH_FOLDER);
    EXPECT_EQ(path_kind(file), PATH_MISSING);
    std::FILE* f = create_new_file(file);
    ASSERT_NE(f, nullptr);
    std::fputs("first", f);
    std::fclose(f);
    EXPECT_EQ(path_kind(file), PATH_FILE);
    EXPECT_EQ(create_new_file(file), nullptr) << "an existing file is never created again";
    EXPECT_EQ(read_all(file), "first");
    ASSERT_TRUE(copy_file_to_new(file, copy));
    EXPECT_EQ(path_kind(copy), PATH_FILE);
    // The source now differs from the copy, so a copy that did replace the file would be read back
    // as "second".
    write_all(file, "second");
    EXPECT_FALSE(copy_file_to_new(file, copy)) << "a copy never replaces what is there";
    std::FILE* in = open_existing_for_read(copy);
    ASSERT_NE(in, nullptr);
    // Zeroed and longer than the content, so the five bytes read are followed by a terminator for
    // the comparison.
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, in), 5u);
    EXPECT_STREQ(text, "first");
    std::fclose(in);
    EXPECT_EQ(open_existing_for_read(dir), nullptr) << "a folder is not a file to read";
    EXPECT_TRUE(remove_file_at(copy));
    // The earlier copy was removed just above, so whatever is found at its path now would come
    // from this failed call.
    EXPECT_FALSE(copy_file_to_new(dir + "missing.txt", copy));
    EXPECT_EQ(path_kind(copy), PATH_MISSING) << "a failed copy leaves nothing behind";
}

TEST(Win32Files, PrivateAppendsAndOwnership) {
    // A fresh name each run: under Wine a private file maps to mode 0000 and stays.
    const std::string dir = test_folder(), file = dir + "private-" + std::to_string(GetTickCount64()) + ".log";
    // Receives the length of the whole file after the append, not of the piece added: 4 and then
    // 8.
    int64_t size = 0;
    ASSERT_TRUE(append_private_file(file, "one\n", size));
    EXPECT_EQ(size, 4);
    ASSERT_TRUE(append_private_file(file, "two\n", size));
    EXPECT_EQ(size, 8);
    EXPECT_EQ(read_all(file), "one\ntwo\n");
    EXPECT_TRUE(owned_by_user_only(file)) << "created for this user and the system only";
    EXPECT_FALSE(append_private_file(dir, "x", size)) << "a folder is no file to append to";
    EXPECT_FALSE(owned_by_user_only(dir + "missing.log"));
    // Everyone may write: not this user's alone.
    const std::string shared = dir + "shared-" + std::to_string(GetTickCount64()) + ".txt";
    write_all(shared, "x");
    // Naming the DACL as the part to set while passing null for it grants everyone full access. An
    // empty DACL would do the opposite and deny everyone.
    SetNamedSecurityInfoA(const_cast<char*>(shared.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          nullptr, nullptr);
    EXPECT_FALSE(owned_by_user_only(shared)) << "a null DACL lets everyone write";
}

TEST(Win32Files, PrivateTempFolderIsAFolderOfOurs) {
    std::string out, error;
    ASSERT_TRUE(private_temp_folder(out, error)) << error;
    EXPECT_EQ(out, temp_folder() + "PlivetFL\\");
    EXPECT_EQ(path_kind(out), PATH_FOLDER);
    ASSERT_TRUE(private_temp_folder(out, error)) << "a second call finds it: " << error;
    // A file standing where the folder goes is refused, never used.
    const std::string elsewhere = test_folder();
    write_all(elsewhere + "PlivetFL", "not a folder");
    const std::string saved = temp_folder();
    // Windows looks at TMP first when asked for the temporary folder, so this moves the private
    // folder to where the plain file stands.
    SetEnvironmentVariableA("TMP", elsewhere.c_str());
    bool made = private_temp_folder(out, error);
    // Put back before the checks, since the variable holds for the whole process and later tests
    // use the temporary folder too.
    SetEnvironmentVariableA("TMP", saved.c_str());
    EXPECT_FALSE(made);
    EXPECT_EQ(error, elsewhere + "PlivetFL is not a private folder of this user");
}

TEST(Win32Process, ArgumentsArriveAsTheyWereGiven) {
    const std::string dir = test_folder(), out = dir + "args.txt";
    DeleteFileA(out.c_str());
    std::string program = program_file_path();
    // The helper program is expected beside the test program; the + 1 keeps the backslash between
    // folder and name.
    program = program.substr(0, program.find_last_of('\\') + 1) + "args_echo.exe";
    // The helper takes the first argument as its output file and writes the rest, so the expected
    // text starts at index 1.
    const std::vector<std::string> args = {out, "plain", "two words", "a \"quoted\" word", "ends in\\", "back\\\\slash\""};
    std::string error;
    ASSERT_TRUE(start_program(program, args, error)) << error;
    std::string expected;
    for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
    // start_program gives nothing to wait on, so the file is polled for up to about five seconds.
    // Comparing the whole text keeps a half-written file from ending the wait.
    for (int i = 0; i < 200 && read_all(out) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(read_all(out), expected);
    EXPECT_FALSE(start_program(dir + "no-such-program.exe", {}, error));
}

std::atomic<int> ticks{0};
uintptr_t ticking_timer = 0;

void on_tick(uintptr_t timer) {
    // The kill comes from inside the timer's own callback, which must be allowed. Ticks of another
    // timer are not counted.
    if (timer == ticking_timer && ++ticks == 3) kill_thread_timer(timer);
}

TEST(Win32Timers, ThreadTimerRunsFromTheMessageLoopUntilKilled) {
    ticks = 0;
    // The callback compares against this value, which is set in time because ticks are delivered
    // only by the message loop further down on this same thread.
    ticking_timer = set_thread_timer(20, on_tick);
    ASSERT_NE(ticking_timer, 0u);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    // 600 ms is room for about 30 ticks of 20 ms, so a kill without effect would carry the count
    // well past three. PeekMessageW does not wait, hence the short sleep between rounds.
    while (std::chrono::steady_clock::now() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ticks.load(), 3) << "the timer killed itself at its third tick";
    // A timer without a callback is refused with 0, the same value that means failure above.
    EXPECT_EQ(set_thread_timer(20, nullptr), 0u);
}

}  // namespace
