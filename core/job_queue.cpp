/*
 * Carries requests from other threads to FL's main thread and brings the replies back. submit_job
 * queues a job, asks the owner's host for a callback and sleeps until the job is done or the wait
 * runs out; pump_jobs takes jobs in order and runs them. The registry mutex is taken before the
 * queue mutex, and the queue mutex guards the job list and the reply, done and abandoned fields
 * that both sides touch.
 */
#include "core/job_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/host_state.h"
#include "core/instance_registry.h"
#include "core/job_runner.h"
#include "core/json_text.h"
#include "core/log.h"
#include "engine/fl_session.h"

namespace {

struct JobQueue {
    std::mutex mutex;
    // One condition serves all waiting callers, so every change notifies all of them and each
    // checks its own job.
    std::condition_variable done_changed;
    std::deque<JobRef> jobs;
    bool pumping = false;  // FL's main thread only
};

JobQueue& job_queue() {
    static JobQueue queue;
    return queue;
}

std::atomic<int> wait_seconds{JOB_WAIT_SECONDS};
std::atomic<int32_t> cached_fl_version{0};  // the window thread's cache

const char* const NO_OWNER =
    "PlivetFL MCP Bridge is not loaded in FL right now (FL is loading a project, or the plugin was "
    "removed); try again in a moment";

std::string timeout_message(int seconds) {
    return "timeout: FL's main thread did not respond for " + std::to_string(seconds) +
           " s (a dialog is open, or a plugin is loading). Nothing was run; check FL (fl_dialog shows an "
           "open dialog) and try again";
}

// Caller holds the instance mutex; takes the queue mutex only for the push.
void push_and_wake(InstanceRegistry& registry, const JobRef& job) {
    JobQueue& q = job_queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.jobs.push_back(job);
    }
    // The queue mutex is released by now, but the registry mutex is still held, so the owner
    // cannot change between the caller's null check and this call.
    if (registry.owner_host->request_callback) registry.owner_host->request_callback(registry.owner_host);
}

void store_reply(Job& job, const std::string& reply) {
    JobQueue& q = job_queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // The reply is written before done under the same lock, so a woken caller finds it in place.
    job.reply = reply;
    job.done = true;
    q.done_changed.notify_all();
}

}  // namespace

std::string request_id_json(const std::string& request) {
    size_t first = request.find_first_not_of(" \t\r\n");
    // A batch has no single id, so errors about it carry null.
    if (first != std::string::npos && request[first] == '[') return "null";
    return json_top_level_member(request, "id");
}

std::string tool_error_reply(const Job& job, const std::string& message) {
    std::string id = request_id_json(job.request);
    // A request without an id is owed no answer; the empty string travels up to http_route, which
    // turns it into a 202.
    if (id.empty()) return "";
    return "{\"jsonrpc\": \"2.0\", \"id\": " + id + ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": " +
           json_quote(message) + "}], \"isError\": true}}";
}

std::string command_reply(const std::string& request, bool ok, const std::string& value_json) {
    std::string id = request_id_json(request);
    if (id.empty()) id = "null";
    return "{\"id\": " + id + (ok ? ", \"ok\": true, \"result\": " : ", \"ok\": false, \"error\": ") + value_json + "}";
}

std::string error_reply(uint8_t kind, const Job& job, const std::string& message) {
    if (kind == JOB_KIND_MCP) return tool_error_reply(job, message);
    return "{\"ok\": false, \"error\": " + json_quote(message) + "}";
}

void set_job_wait_seconds_for_tests(int seconds) { wait_seconds.store(seconds); }

std::string submit_job(const std::string& request, uint8_t kind) {
    // Ownership is shared because pump_jobs may still hold the job after this call has timed out
    // and returned.
    auto job = std::make_shared<Job>();
    job->request = request;
    job->kind = kind;
    {
        InstanceRegistry& registry = instance_registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!registry.owner_host) return error_reply(kind, *job, NO_OWNER);
        push_and_wake(registry, job);
    }
    JobQueue& q = job_queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    int seconds = wait_seconds.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before sleeping, so a job finished between the push and this line is
    // not missed.
    if (!q.done_changed.wait_until(lock, deadline, [&] { return job->done; })) {
        job->abandoned = true;
        auto it = std::find(q.jobs.begin(), q.jobs.end(), job);
        // Done under the queue mutex, so a job that is still waiting can no longer be popped once
        // its caller has given up.
        if (it != q.jobs.end()) q.jobs.erase(it);
        return error_reply(kind, *job, timeout_message(seconds));
    }
    return job->reply;
}

void pump_jobs() {
    JobQueue& q = job_queue();
    // A call that arrives while a job is running further up the same stack returns at once; the
    // outer loop takes whatever was queued meanwhile.
    if (q.pumping) return;
    q.pumping = true;
    // The destructor resets the flag on every way out, including an exception; a flag left set
    // would stop all later pumping.
    struct ClearOnExit {
        bool& flag;
        ~ClearOnExit() { flag = false; }
    } clear{q.pumping};
    for (;;) {
        JobRef job;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.jobs.empty()) return;
            job = q.jobs.front();
            q.jobs.pop_front();
            if (job->abandoned) continue;
        }
        std::string failure;
        try {
            // A normal return stores no reply here: the caller wakes only through finish_job or
            // fail_all_jobs, or by timing out.
            run_job(*job);
            continue;
        } catch (const std::exception& e) {
            failure = std::string("PlivetFL internal error: ") + e.what();
        } catch (...) {
            failure = "PlivetFL internal error";
        }
        log_line(failure);
        // The caller still gets an answer when the job throws, rather than waiting out its full
        // time.
        store_reply(*job, error_reply(job->kind, *job, failure));
    }
}

void fail_all_jobs(const std::string& message) {
    JobQueue& q = job_queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    for (JobRef& job : q.jobs) {
        // Filled in directly because store_reply would lock the mutex already held here. Only
        // queued jobs are failed; one already popped is not in the list.
        job->reply = error_reply(job->kind, *job, message);
        job->done = true;
    }
    q.jobs.clear();
    q.done_changed.notify_all();
}

void finish_job(Job& job, const std::string& reply) { store_reply(job, reply); }

void gui_command_hook(const char* line) {
    auto job = std::make_shared<Job>();
    // Nobody waits for this job, so the window's thread is not blocked; a null line becomes an
    // empty request.
    job->request = line ? line : "";
    job->kind = JOB_KIND_COMMAND;
    InstanceRegistry& registry = instance_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.owner_host) {
        log_line("not ready: the PlivetFL MCP Bridge is not loaded in FL right now");
        return;
    }
    push_and_wake(registry, job);
}

void gui_poll_hook(int32_t* fl_major_version, bool* offline) {
    // The engine is asked again on each poll until it reports a positive version, which is then
    // kept.
    if (cached_fl_version.load() <= 0) cached_fl_version.store(fl_engine_version());
    if (fl_major_version) *fl_major_version = cached_fl_version.load();
    if (offline) *offline = is_offline_render();
}
