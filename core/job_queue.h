// The one road onto FL's main thread: every request becomes a Job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

constexpr uint8_t JOB_KIND_COMMAND = 0;
constexpr uint8_t JOB_KIND_MCP = 1;
constexpr int JOB_WAIT_SECONDS = 120;

struct Job {
    std::string request;
    std::string reply;
    uint8_t kind = JOB_KIND_COMMAND;
    bool done = false;       // guarded by the queue mutex
    bool abandoned = false;  // guarded by the queue mutex
};

using JobRef = std::shared_ptr<Job>;

// Any thread but FL's main thread: queues the request and waits for its reply.
std::string submit_job(const std::string& request, uint8_t kind);

// FL's main thread, from on_main_thread of the owner: runs every queued job.
void pump_jobs();

// FL's main thread, from run_job: stores the job's reply and wakes its waiter.
void finish_job(Job& job, const std::string& reply);

// Answers every queued job with `message` and empties the queue.
void fail_all_jobs(const std::string& message);

// The window's way in: queues a command without waiting for it.
void gui_command_hook(const char* line);

// The window's status line: FL's major version and the offline-render flag.
void gui_poll_hook(int32_t* fl_major_version, bool* offline);

// The reply shapes the plug-in writes itself.
std::string error_reply(uint8_t kind, const Job& job, const std::string& message);
std::string tool_error_reply(const Job& job, const std::string& message);
// A command's reply with the command's own id (null when it has none):
// {"id": ..., "ok": true, "result": value} or {"id": ..., "ok": false, "error": value}.
std::string command_reply(const std::string& request, bool ok, const std::string& value_json);

// The request's own top-level "id" as raw JSON text, "" for a notification.
std::string request_id_json(const std::string& request);

// How long submit_job waits; tests shorten it.
void set_job_wait_seconds_for_tests(int seconds);
