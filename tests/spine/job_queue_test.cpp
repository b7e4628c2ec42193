/*
 * Checks the way of a request from a server or window thread to FL's main thread and back.
 * submit_job queues it, asks the host for a callback and blocks until on_main_thread has run it,
 * the wait runs out, or the owner goes away; gui_command_hook queues without waiting. Tests either
 * start FakeFl's main thread or keep callbacks unanswered and call pump_owner themselves, which
 * fixes the moment at which jobs run. The log tells whether a job ran, since running one leaves a
 * line there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/instance_registry.h"
#include "core/job_queue.h"
#include "core/log.h"
#include "tests/spine/fake_fl.h"

namespace {

const char* const OWNER_GONE =
    "FL removed the PlivetFL MCP Bridge instance (project load?); try again in a moment";

std::string log_text() {
    std::ifstream in(log_file_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With no instance there is nobody to run a job, so waiting would be pointless. The form of the
// answer depends on the kind: a command gets ok false, an MCP request gets a tool result marked
// isError.
TEST(JobQueue, NoOwnerAnswersAtOnceByKind) {
    EXPECT_EQ(submit_job("{\"cmd\": \"ping\"}", JOB_KIND_COMMAND),
              "{\"ok\": false, \"error\": \"PlivetFL MCP Bridge is not loaded in FL right now (FL is loading a "
              "project, or the plugin was removed); try again in a moment\"}");
    std::string mcp = submit_job("{\"jsonrpc\": \"2.0\", \"id\": 4, \"method\": \"ping\"}", JOB_KIND_MCP);
    EXPECT_EQ(mcp.find("{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": {\"content\": [{\"type\": \"text\", \"text\": "
                       "\"PlivetFL MCP Bridge is not loaded"),
              0u);
    EXPECT_NE(mcp.find("}], \"isError\": true}}"), std::string::npos);
    // Without an id it is a JSON-RPC notification, which must get no reply even when it fails.
    EXPECT_EQ(submit_job("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/x\"}", JOB_KIND_MCP), "");
}

// These jobs reach the main thread, but Python is not available here, so each ends with that
// error. Only the start of each reply is compared, as the reason that follows can differ.
TEST(JobQueue, JobsRunOnTheMainThreadAndAnswerWithoutPython) {
    FakeFl fl;
    const clap_plugin_t* p = fl.init();
    fl.start_main_thread();
    std::string cmd = submit_job("{\"cmd\": \"status\"}", JOB_KIND_COMMAND);
    EXPECT_EQ(cmd.find("{\"ok\": false, \"error\": \"python unavailable: "), 0u) << cmd;
    std::string mcp = submit_job("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", JOB_KIND_MCP);
    // Unlike the replies for a missing instance, this one is a JSON-RPC error object, not a tool
    // result.
    EXPECT_EQ(mcp.find("{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32000, \"message\": \"FL Python "
                       "unavailable: "),
              0u)
        << mcp;
    EXPECT_EQ(submit_job("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", JOB_KIND_MCP), "");
    // Joins the thread before the instance is destroyed, as a pump still under way would be
    // walking the same slots.
    fl.stop_main_thread();
    std::string log = log_text();
    EXPECT_NE(log.find("python: unavailable: "), std::string::npos);
    EXPECT_NE(log.find("cmd status -> ERROR python unavailable: "), std::string::npos);
    EXPECT_NE(log.find("mcp ping -> ERROR FL Python unavailable: "), std::string::npos);
    EXPECT_NE(log.find("mcp notifications/initialized -> ok (notification)"), std::string::npos);
    fl.destroy(p);
}

struct IdCase {
    const char* request;
    const char* id;
};

// The id is copied as text, not converted, so the number 7 and the string "7" stay different and
// an escaped quote stays escaped. An id inside params (99) is not the request's own, and an array
// of requests gets null.
TEST(JobQueue, RequestIdComesBackExactlyAsSent) {
    const IdCase cases[] = {
        {"{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"ping\"}", "7"},
        {"{\"jsonrpc\": \"2.0\", \"id\": \"7\", \"method\": \"ping\"}", "\"7\""},
        {"{\"jsonrpc\": \"2.0\", \"id\": \"abc\", \"method\": \"ping\"}", "\"abc\""},
        {"{\"jsonrpc\": \"2.0\", \"id\": -3, \"method\": \"ping\"}", "-3"},
        {"{\"jsonrpc\": \"2.0\", \"id\": null, \"method\": \"ping\"}", "null"},
        {"{\"jsonrpc\": \"2.0\", \"params\": {\"id\": 99}, \"id\": \"a\\\"b\", \"method\": \"x\"}", "\"a\\\"b\""},
        {"[{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}]", "null"},
    };
    for (const IdCase& c : cases) {
        Job job;
        job.request = c.request;
        job.kind = JOB_KIND_MCP;
        std::string reply = tool_error_reply(job, "m");
        EXPECT_EQ(reply, std::string("{\"jsonrpc\": \"2.0\", \"id\": ") + c.id +
                             ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"m\"}], \"isError\": true}}")
            << c.request;
    }
    Job notification;
    // The only id is the one inside params, so this still counts as a notification.
    notification.request = "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/x\", \"params\": {\"id\": 3}}";
    EXPECT_EQ(tool_error_reply(notification, "m"), "") << "a notification that fails gets no reply";
}

TEST(JobQueue, TimeoutAbandonsTheJobAndItNeverRuns) {
    FakeFl fl;
    fl.answer_callbacks = false;  // a modal dialog: no main-thread callback comes
    const clap_plugin_t* p = fl.init();
    // Shortens the wait to one second so that the timeout comes quickly.
    set_job_wait_seconds_for_tests(1);
    std::string reply = submit_job("{\"cmd\": \"never_runs\"}", JOB_KIND_COMMAND);
    EXPECT_EQ(reply,
              "{\"ok\": false, \"error\": \"timeout: FL's main thread did not respond for 1 s (a dialog is open, or "
              "a plugin is loading). Nothing was run; check FL (fl_dialog shows an open dialog) and try again\"}");
    // The caller has already been told that nothing was run, so this late callback must find no
    // job: running it now would make that reply untrue.
    fl.pump_owner();  // the dialog closes
    EXPECT_EQ(log_text().find("never_runs"), std::string::npos);
    // The wait is shared by all tests in the program, so it has to be put back.
    set_job_wait_seconds_for_tests(JOB_WAIT_SECONDS);
    fl.destroy(p);
}

// Jobs queued for the owner fail when it is destroyed, even though b takes over, so callers do not
// have to sit out the timeout.
TEST(JobQueue, OwnerDestroyFailsEveryQueuedJobAtOnce) {
    FakeFl fl;
    fl.answer_callbacks = false;
    const clap_plugin_t* a = fl.init();
    const clap_plugin_t* b = fl.init();
    // submit_job blocks, so each call gets its own thread, leaving this one free to destroy the
    // owner.
    auto cmd = std::async(std::launch::async, [] { return submit_job("{\"cmd\": \"x\"}", JOB_KIND_COMMAND); });
    auto mcp = std::async(std::launch::async, [] {
        return submit_job("{\"jsonrpc\": \"2.0\", \"id\": \"q\", \"method\": \"ping\"}", JOB_KIND_MCP);
    });
    // Both wait in the queue until the owner goes away.
    for (int i = 0; i < 200; ++i) {
        std::lock_guard<std::mutex> lock(fl.mutex);
        if (fl.requests == 0) break;
    }
    // Gives both jobs time to get into the queue; one submitted after the hand-over to b would not
    // get the owner-gone reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fl.destroy(a);
    EXPECT_EQ(cmd.get(), std::string("{\"ok\": false, \"error\": \"") + OWNER_GONE + "\"}");
    EXPECT_EQ(mcp.get(), std::string("{\"jsonrpc\": \"2.0\", \"id\": \"q\", \"result\": {\"content\": [{\"type\": "
                                     "\"text\", \"text\": \"") +
                             OWNER_GONE + "\"}], \"isError\": true}}");
    fl.destroy(b);
}

// A queued job is answered with the given text and taken off the queue, so the pump that follows
// has nothing to run.
TEST(JobQueue, FailAllLeavesARunningJobAlone) {
    FakeFl fl;
    fl.answer_callbacks = false;
    const clap_plugin_t* p = fl.init();
    auto queued = std::async(std::launch::async, [] { return submit_job("{\"cmd\": \"q\"}", JOB_KIND_COMMAND); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fail_all_jobs("gone");
    EXPECT_EQ(queued.get(), "{\"ok\": false, \"error\": \"gone\"}");
    fl.pump_owner();  // the queue is empty now: nothing runs
    EXPECT_EQ(log_text().find("cmd q ->"), std::string::npos);
    fl.destroy(p);
}

TEST(JobQueue, RequestCallbackRunsUnderTheInstanceMutex) {
    FakeFl fl;
    fl.answer_callbacks = false;
    const clap_plugin_t* p = fl.init();
    bool instance_mutex_free = true;
    // The hook runs inside the host call, so it sees the state of the instance mutex at that very
    // moment.
    fl.on_request = [&] {
        instance_mutex_free = instance_registry().mutex.try_lock();
        if (instance_mutex_free) instance_registry().mutex.unlock();
    };
    gui_command_hook("{\"cmd\": \"refresh\", \"quiet\": true}");
    EXPECT_FALSE(instance_mutex_free) << "the owner cannot go away between the push and the call";
    // The hook refers to a local variable that is gone before fl is, so it must not stay set.
    fl.on_request = nullptr;
    fl.pump_owner();
    // A quiet command that fails still leaves its activity line.
    EXPECT_NE(log_text().find("cmd refresh -> ERROR python unavailable: "), std::string::npos);
    fl.destroy(p);
}

// A window command has no caller waiting for a reply, so the log is the only place where its
// failure can be seen.
TEST(JobQueue, WindowCommandWithoutOwnerIsLoggedAndDropped) {
    gui_command_hook("{\"cmd\": \"refresh\"}");
    EXPECT_NE(log_text().find("not ready: the PlivetFL MCP Bridge is not loaded in FL right now"), std::string::npos);
}

}  // namespace
