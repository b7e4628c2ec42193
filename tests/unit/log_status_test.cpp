#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/status_store.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ring and the store are process-wide; each check works relative to what
// is already there.
TEST(LogRing, KeepsTheLast2000LinesAndHandsOutOnlyNewOnes) {
    uint64_t mark = 0;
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
    std::vector<std::string> fresh = log_lines_since(mark = from_zero);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("after"), std::string::npos);
    EXPECT_TRUE(log_lines_since(mark).empty());
}

// Other test processes log into the shared test folder: this one gets its own.
void use_private_temp_folder() {
    char dir[] = "/tmp/plivetfl-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("TMPDIR", dir, 1);
}

TEST(LogFile, RollsOverPastFiveMebibytes) {
    use_private_temp_folder();
    std::string path = log_file_path();
    std::string old = path.substr(0, path.size() - 4) + ".1.log";
    std::remove(old.c_str());
    {
        std::ofstream big(path, std::ios::binary | std::ios::trunc);
        big << std::string(LOG_FILE_ROLL_BYTES - 10, 'x');
    }
    log_line("crossing");  // prefix and text take the file past the limit
    std::string rolled = read_file(old);
    ASSERT_FALSE(rolled.empty()) << "the line that crossed the size moved the file";
    EXPECT_NE(rolled.find("crossing"), std::string::npos);
    log_line("next file");
    std::string current = read_file(path);
    EXPECT_NE(current.find("next file"), std::string::npos);
    EXPECT_LT(current.size(), 100u);
}

TEST(LogFile, NameIsInTheTemporaryFolder) {
    std::string path = log_file_path();
    EXPECT_EQ(path.substr(path.size() - std::string("plivetfl-bridge.log").size()), "plivetfl-bridge.log");
}

TEST(StatusStore, CounterMovesOnlyOnChange) {
    uint64_t before = 0, after = 0;
    status_get("x", &before);
    status_set("panel-a", "");  // new key set to "" is no change
    status_set("panel-a", "row\tcell");
    status_set("panel-a", "row\tcell");
    status_get("panel-a", &after);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(status_get("panel-a"), "row\tcell");
    EXPECT_EQ(status_get("never-set"), "");
    status_set("panel-a", "row\tcelL");
    status_get("panel-a", &after);
    EXPECT_EQ(after, before + 2);
}

}  // namespace
