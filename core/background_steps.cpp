#include "core/background_steps.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/job_queue.h"
#include "core/log.h"
#include "core/server_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const STEP_COMMAND = "{\"cmd\": \"bg_step\", \"quiet\": true, \"args\": {}}";
constexpr auto GIVE_UP_AFTER = std::chrono::seconds(300);

// The steps' thread ends on its own when the bridge has no more to do; it
// clears `running` as its last act, so a later start begins a new thread.
ServerThread& background_steps() {
    static ServerThread steps;
    return steps;
}

// The pause the reply asks for: 15 ms by default, kept within 5..5000 ms.
int wait_of(const std::string& reply) {
    const std::string key = "\"wait_ms\": ";
    size_t at = reply.find(key);
    if (at == std::string::npos) return 15;
    long long wait = std::strtoll(reply.c_str() + at + key.size(), nullptr, 10);
    if (wait <= 5) return 5;
    return wait > 5000 ? 5000 : static_cast<int>(wait);
}

void background_steps_loop() {
    Clock::time_point last_good = Clock::now();
    for (;;) {
        std::string reply = submit_job(STEP_COMMAND, JOB_KIND_COMMAND);
        Clock::time_point now = Clock::now();
        int wait;
        if (reply.find("\"ok\": true") != std::string::npos) {
            if (reply.size() < 12 || reply.find("\"more\": true") == std::string::npos) break;
            wait = wait_of(reply);
            last_good = now;
        } else if (now - last_good > GIVE_UP_AFTER) {
            log_line("background steps stopped: no answer from the bridge (" + reply.substr(0, 160) + ")");
            break;
        } else {
            wait = 500;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    background_steps().running.store(false);
}

}  // namespace

int background_step_wait_ms(const std::string& reply) { return wait_of(reply); }

void start_background_steps() {
    ServerThread& steps = background_steps();
    bool idle = false;
    if (!steps.running.compare_exchange_strong(idle, true)) return;
    std::lock_guard<std::mutex> lock(steps.mutex);
    server_thread_start(steps, [](const ServerTurn&) { background_steps_loop(); });
}

bool background_steps_running() { return background_steps().running.load(); }
