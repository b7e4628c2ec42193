/*
 * Exercises the log's memory ring, its file on disk, the choice of temporary folder and the status
 * store, all of which keep state for the whole process. Checks on the ring and the store therefore
 * take a starting mark or counter and compare against it. The file checks first point TMPDIR at a
 * private folder, because both the log path and the temporary folder follow that variable. The
 * tests then drive the code through log_line and judge it by what the file system and
 * log_lines_since show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/status_store.h"
#include "platform/folders.h"
#include "tests/support/test_folder.h"

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// file and an empty one look alike to the callers.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ring and the store are process-wide; each check works relative to what
// is already there.
TEST(LogRing, KeepsTheLast2000LinesAndHandsOutOnlyNewOnes) {
    uint64_t mark = 0;
    // The mark is passed by reference and comes back as the number of lines logged so far, so this
    // call merely skips what earlier tests left.
    log_lines_since(mark);
    uint64_t start = mark;
    for (int i = 1; i <= 2001; ++i) log_line("line " + std::to_string(i));
    uint64_t from_zero = 0;
    std::vector<std::string> held = log_lines_since(from_zero);
    ASSERT_EQ(held.size(), 2000u);
    EXPECT_EQ(from_zero, start + 2001);
    EXPECT_NE(held.front().find(" line 2"), std::string::npos);
    EXPECT_NE(held.back().find(" line 2001"), std::string::npos);
    // The prefix is the local time as HH:MM:SS and one space.
    ASSERT_GE(held.back().size(), 9u);
    EXPECT_EQ(held.back()[2], ':');
    EXPECT_EQ(held.back()[5], ':');
    EXPECT_EQ(held.back()[8], ' ');

    log_line("after");
    // The assignment hands over mark itself, not from_zero, so mark is what moves past "after" and
    // the second read finds nothing.
    std::vector<std::string> fresh = log_lines_since(mark = from_zero);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("after"), std::string::npos);
    EXPECT_TRUE(log_lines_since(mark).empty());
}

// Other test processes log into the shared test folder: this one gets its own.
void use_private_temp_folder() {
    // The function must return void because a failing ASSERT leaves it with a plain return; that
    // ends this helper, not the test that called it.
    const std::string dir = process_test_folder("plivetfl-log-test");
    ASSERT_FALSE(dir.empty());
    setenv("TMPDIR", dir.c_str(), 1);
}

TEST(LogFile, RollsOverPastFiveMebibytes) {
    use_private_temp_folder();
    std::string path = log_file_path();
    // Cuts the four characters of ".log", so "plivetfl-bridge.log" becomes
    // "plivetfl-bridge.1.log", the name a full log is moved to.
    std::string old = path.substr(0, path.size() - 4) + ".1.log";
    std::remove(old.c_str());
    {
        std::ofstream big(path, std::ios::binary | std::ios::trunc);
        // Leaves 10 bytes of room. The 9-byte time prefix and the 8 letters of "crossing" need at
        // least 17, so this one line passes the limit.
        big << std::string(LOG_FILE_ROLL_BYTES - 10, 'x');
    }
    log_line("crossing");  // prefix and text take the file past the limit
    std::string rolled = read_file(old);
    ASSERT_FALSE(rolled.empty()) << "the line that crossed the size moved the file";
    EXPECT_NE(rolled.find("crossing"), std::string::npos);
    log_line("next file");
    std::string current = read_file(path);
    EXPECT_NE(current.find("next file"), std::string::npos);
    // A size under 100 bytes shows that the new file began empty and did not inherit the old
    // content.
    EXPECT_LT(current.size(), 100u);
}

TEST(LogFile, NameIsInTheTemporaryFolder) {
    std::string path = log_file_path();
    EXPECT_EQ(path.substr(path.size() - std::string("plivetfl-bridge.log").size()), "plivetfl-bridge.log");
}

// Gives the permission bits including the sticky bit, or 0 if nothing has that name. lstat looks
// at a link itself, so a link's target can never pass for the log file.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// The log holds request texts: only this user may read it, and a link planted
// at its name never redirects the writes.
TEST(LogFile, IsPrivateAndNeverFollowsALink) {
    use_private_temp_folder();
    const std::string path = log_file_path(), old = path.substr(0, path.size() - 4) + ".1.log";
    log_line("first");
    EXPECT_EQ(mode_of(path), 0600u);

    std::remove(path.c_str());
    { std::ofstream(path) << "left by an earlier build\n"; }
    // An explicit chmod gives 0644 whatever the umask was when the stream created the file.
    chmod(path.c_str(), 0644);
    log_line("tightened");
    EXPECT_EQ(mode_of(path), 0600u) << "an existing readable log becomes private";

    { std::ofstream big(path, std::ios::binary | std::ios::trunc); big << std::string(LOG_FILE_ROLL_BYTES, 'x'); }
    log_line("rolls");
    EXPECT_EQ(mode_of(old), 0600u);

    std::remove(path.c_str());
    const std::string target = temp_folder() + "target.txt";
    { std::ofstream(target) << "untouched"; }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    log_line("through a link?");
    // The link is already in place when the line is logged, so a write that followed it would have
    // altered the target's text.
    EXPECT_EQ(read_file(target), "untouched");
    uint64_t mark = 0;
    EXPECT_NE(log_lines_since(mark).back().find("through a link?"), std::string::npos) << "the ring keeps the line";
}

TEST(TempFolder, ASharedFolderGetsAFolderOfThisUserAlone) {
    TestFolder folder("plivetfl-shared");
    ASSERT_TRUE(folder.made());
    const std::string shared = folder.path;
    // The sticky, world-writable mode is that of a typical /tmp. It is set with chmod since the
    // umask does not affect that call.
    chmod(shared.c_str(), 01777);
    setenv("TMPDIR", shared.c_str(), 1);
    const std::string mine = shared + "/plivetfl-" + std::to_string(getuid()) + "/";
    EXPECT_EQ(temp_folder(), mine);
    // The trailing slash is cut because lstat on a name ending in a slash would resolve a link
    // there instead of describing it.
    EXPECT_EQ(mode_of(mine.substr(0, mine.size() - 1)), 0700u);
    EXPECT_EQ(log_file_path(), mine + "plivetfl-bridge.log");

    // Someone else's name there (here a link to elsewhere) is not used.
    rmdir(mine.substr(0, mine.size() - 1).c_str());
    const std::string elsewhere = shared + "/elsewhere";
    mkdir(elsewhere.c_str(), 0777);
    ASSERT_EQ(symlink(elsewhere.c_str(), mine.substr(0, mine.size() - 1).c_str()), 0);
    const std::string fresh = temp_folder();
    EXPECT_NE(fresh, mine);
    // rfind with position 0 tests for a prefix: the substitute folder has the user's usual name
    // followed by a dash and something more.
    EXPECT_EQ(fresh.rfind(shared + "/plivetfl-" + std::to_string(getuid()) + "-", 0), 0u) << fresh;
    EXPECT_EQ(mode_of(fresh.substr(0, fresh.size() - 1)), 0700u);
    EXPECT_EQ(temp_folder(), fresh) << "the same fresh folder for the process's life";

    // TMPDIR outlives this test, so it is moved away from the shared folder before other tests ask
    // for a temporary folder.
    use_private_temp_folder();
}

TEST(LocalAppData, WithoutHomeIsTheAccountsOwnNeverAShared) {
    const char* home = std::getenv("HOME");
    // The values are copied into strings because the pointers from getenv may not survive the
    // changes to the environment below.
    const std::string saved_home = home ? home : "";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string saved_xdg = xdg ? xdg : "";
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    const std::string dir = local_app_data_folder();
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
    if (!saved_xdg.empty()) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    // rfind at position 0 gives npos when the path does not start with that text. An empty answer
    // passes too, and the ending is checked just for a folder that was found.
    EXPECT_EQ(dir.rfind(temp_folder(), 0), std::string::npos) << dir;
    EXPECT_EQ(dir.rfind("/tmp", 0), std::string::npos) << dir;
    if (!dir.empty()) {
        EXPECT_EQ(dir.substr(dir.size() - std::string("/.local/share").size()), "/.local/share");
    }
}

TEST(StatusStore, CounterMovesOnlyOnChange) {
    uint64_t before = 0, after = 0;
    // The counter belongs to the whole store, not to a key, so reading it through the unrelated
    // key "x" gives a valid starting point.
    status_get("x", &before);
    status_set("panel-a", "");  // new key set to "" is no change
    status_set("panel-a", "row\tcell");
    status_set("panel-a", "row\tcell");
    status_get("panel-a", &after);
    // Three sets give one step: "" equals what an unknown key reads as, and the repeated text
    // changes nothing.
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(status_get("panel-a"), "row\tcell");
    EXPECT_EQ(status_get("never-set"), "");
    // Differs from the stored text in the case of one letter and has the same length, so a
    // comparison by length or without case would miss it.
    status_set("panel-a", "row\tcelL");
    status_get("panel-a", &after);
    EXPECT_EQ(after, before + 2);
}

}  // namespace
