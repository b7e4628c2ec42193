/*
 * Checks how a bridge script gets installed into a running Python interpreter, replaced, refused
 * and called. The tests share one interpreter and one user folder, and an installed bridge
 * outlives the test that installed it, so a test first writes or removes the override file and
 * then binds or reloads. The status text tells which bridge was taken, and replies from the two
 * entry calls show which one really answers.
 */
#include "tests/python/embedded_python.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log.h"

namespace {

// The interpreter starts on the first call and then serves the whole process; later calls return
// the same object and session record.
EmbeddedPython& python() {
    static EmbeddedPython p;
    return p;
}

// Evaluates Python only while TEST_BRIDGE is installed, since its dispatch does the evaluating.
// The reply is the whole JSON text: 1 + 2 gives the repr 3 as a JSON string.
std::string eval(const std::string& expression) { return call_dispatch(expression); }

TEST(Binding, InstallsTheOverrideAndAnswersThroughBothEntries) {
    python().write_override(TEST_BRIDGE);
    std::string status, error;
    ASSERT_TRUE(python().bind(status, error)) << error;
    EXPECT_EQ(status, "bridge.py from " + EmbeddedPython::user_folder() + "/bridge.py");
    EXPECT_EQ(eval("1 + 2"), "{\"ok\": true, \"result\": \"3\"}");
    EXPECT_EQ(call_mcp_handle("{\"id\": 1}"), "{\"id\": 1}");

    // The same session and thread state: nothing is installed again.
    status.clear();
    ASSERT_TRUE(recheck_python(&python().session, status, error));
    EXPECT_EQ(status, "");
}

TEST(Binding, NoThreadStateIsRefused) {
    // Called only for its effect: the interpreter must be running before a bind is tried.
    python();
    FakeSession empty;
    std::string status, error;
    EXPECT_FALSE(bind_python(&empty, status, error));
    EXPECT_EQ(error, "FL's session has no Python thread state");
    EXPECT_FALSE(bind_python(nullptr, status, error));
}

TEST(Binding, ANewSessionReinstallsAndSaysSo) {
    python().write_override(TEST_BRIDGE);
    std::string status, error;
    ASSERT_TRUE(python().bind(status, error)) << error;
    FakeSession rebuilt;
    // The record has a new address but the same thread state, and that alone must count as a new
    // session.
    rebuilt.thread_state = python().session.thread_state;
    ASSERT_TRUE(recheck_python(&rebuilt, status, error)) << error;
    EXPECT_EQ(status.rfind("session rebuilt by FL; bridge.py from ", 0), 0u) << status;
    // Moves the binding back to the shared record before the local one goes out of scope.
    ASSERT_TRUE(recheck_python(&python().session, status, error));
}

TEST(Binding, ABrokenOverrideFailsAndAReloadKeepsTheEarlierBridge) {
    python().write_override(TEST_BRIDGE);
    std::string status, error;
    ASSERT_TRUE(python().bind(status, error)) << error;
    // The missing parenthesis makes this a syntax error, so the script fails before it can define
    // a new dispatch.
    python().write_override("def dispatch(line:\n");
    EXPECT_FALSE(reload_bridge(status, error));
    EXPECT_NE(error.find("plivetfl_bridge.py"), std::string::npos) << error;
    EXPECT_EQ(eval("'still here'"), "{\"ok\": true, \"result\": \"'still here'\"}");

    python().write_override(TEST_BRIDGE);
    EXPECT_TRUE(reload_bridge(status, error)) << error;
}

TEST(Binding, EntryFailuresComeBackAsValidErrorJson) {
    python().write_override(TEST_BRIDGE);
    std::string status, error;
    ASSERT_TRUE(python().bind(status, error)) << error;
    EXPECT_EQ(eval("undefined_name"), "{\"ok\": false, \"error\": \"name 'undefined_name' is not defined\"}");
    // After both levels of unescaping, the message is a "q", a line feed, b, a tab and c. In the
    // reply the quotes are escaped, the line feed has become a space and the tab is written as \t.
    EXPECT_EQ(eval("exec('raise ValueError(\"a \\\\\"q\\\\\"\\\\nb\\\\tc\")')"),
              "{\"ok\": false, \"error\": \"a \\\"q\\\" b\\tc\"}");
    // The text ends at a NUL byte, as a C string does.
    EXPECT_EQ(call_dispatch(std::string("1\0+1", 4)), "{\"ok\": true, \"result\": \"1\"}");
}

TEST(Binding, TheEmbeddedBridgeInstallsWithoutAnOverride) {
    python().remove_override();
    FakeSession fresh;
    fresh.thread_state = python().session.thread_state;
    std::string status, error;
    ASSERT_TRUE(bind_python(&fresh, status, error)) << error;
    // Only the end of the status is compared, because a notice about the rebuilt session may stand
    // before it.
    const std::string tail = "bridge.py from embedded";
    ASSERT_GE(status.size(), tail.size());
    EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
    EXPECT_EQ(status.find("unavailable"), std::string::npos) << status;
    // TEST_BRIDGE would echo this message, so a real ping result proves that the embedded bridge
    // answers.
    std::string pong = call_mcp_handle("{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"ping\"}");
    EXPECT_EQ(pong, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {}}");
}

// Code that runs inside FL comes only from this user's own folder: an
// override others could have written is ignored, and the log says so.
TEST(Binding, AnOverrideOthersCouldWriteIsIgnored) {
    struct ShareCase {
        const char* name;
        bool folder_shared;
        bool file_shared;
    } cases[] = {{"folder writable by everyone", true, false}, {"file writable by everyone", false, true}};
    python().write_override(TEST_BRIDGE);
    std::string status, error;
    ASSERT_TRUE(python().bind(status, error)) << error;
    const std::string folder = EmbeddedPython::user_folder(), file = folder + "/bridge.py";
    for (const ShareCase& c : cases) {
        // Both modes are set in each round, so exactly one of the two paths is writable by others:
        // 0757 and 0646 carry that bit, 0755 and 0644 do not.
        chmod(folder.c_str(), c.folder_shared ? 0757 : 0755);
        chmod(file.c_str(), c.file_shared ? 0646 : 0644);
        ASSERT_TRUE(reload_bridge(status, error)) << c.name << ": " << error;
        EXPECT_NE(status.find("bridge.py from embedded"), std::string::npos) << c.name << ": " << status;
        uint64_t mark = 0;
        const std::vector<std::string> lines = log_lines_since(mark);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("bridge override ignored: " + file + " is not this user's own"), std::string::npos)
            << c.name;
    }
    // With the modes restored the same file is accepted again, so a refusal is not remembered.
    chmod(folder.c_str(), 0755);
    chmod(file.c_str(), 0644);
    ASSERT_TRUE(reload_bridge(status, error)) << error;
    EXPECT_NE(status.find("bridge.py from " + file), std::string::npos) << status;
}

TEST(Binding, OwnSessionCollectsPythonsOutput) {
    python().write_override(TEST_BRIDGE);
    // Set before the bind under test and cleared at the end, because the setting outlives this
    // test.
    set_own_session(true);
    FakeSession own;
    own.thread_state = python().session.thread_state;
    std::string status, error;
    ASSERT_TRUE(bind_python(&own, status, error)) << error;
    EXPECT_EQ(eval("type(__import__('sys').stdout).__name__"), "{\"ok\": true, \"result\": \"'_PlivetFLOutput'\"}");
    eval("print('hello')");
    // The text holds hello and a line feed. Its repr shows the line feed as \n, and JSON doubles
    // that backslash.
    EXPECT_EQ(eval("__import__('sys').stdout.text"), "{\"ok\": true, \"result\": \"'hello\\\\n'\"}");
    set_own_session(false);
}

}  // namespace
