// A small stand-in for FL: hosts for plug-in instances and a main thread
// that answers request_callback with on_main_thread, as FL does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clap/clap_abi.h"
#include "core/instance_registry.h"

struct FakeFl {
    // The plug-in keeps using the host's address, and host_data points back to this slot, so a
    // slot must not move. The vector therefore holds unique_ptrs: when it grows, only the pointers
    // move.
    struct Slot {
        clap_host_t host{};
        FakeFl* fl = nullptr;
        const clap_plugin_t* plugin = nullptr;
    };

    std::vector<std::unique_ptr<Slot>> slots;
    // Guards requests and stop. The slots are walked without it, so create and destroy instances
    // only while the main thread is not running.
    std::mutex mutex;
    std::condition_variable wake;
    int requests = 0;
    bool answer_callbacks = true;  // false: a modal dialog keeps FL's main thread away
    bool stop = false;
    std::thread main_thread;
    std::function<void()> on_request;  // runs inside request_callback

    ~FakeFl() { stop_main_thread(); }

    static const clap_plugin_entry_t& entry();

    const clap_plugin_t* create(const char* name = "FL Studio", const char* version = "25.1") {
        auto slot = std::make_unique<Slot>();
        slot->fl = this;
        // This host offers no extensions and ignores restart and process requests; only
        // request_callback does anything.
        slot->host = clap_host_t{CLAP_VERSION_VALUE, slot.get(), name, "Image-Line", "", version,
                                 [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                                 [](const clap_host_t*) {}, [](const clap_host_t*) {}, &request_callback};
        auto* factory = static_cast<const clap_plugin_factory_t*>(entry().get_factory(CLAP_PLUGIN_FACTORY_ID));
        slot->plugin = factory->create_plugin(factory, &slot->host, "com.plivetfl.bridge");
        slots.push_back(std::move(slot));
        return slots.back()->plugin;
    }

    const clap_plugin_t* init(const char* name = "FL Studio", const char* version = "25.1") {
        const clap_plugin_t* p = create(name, version);
        p->init(p);
        return p;
    }

    void start_main_thread() {
        main_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stop) {
                // The condition is tested before sleeping, so a request made before this thread
                // got here is not lost.
                wake.wait(lock, [&] { return stop || requests > 0; });
                if (stop) break;
                // One pump answers all requests so far. Clearing before the pump means a request
                // that comes during it causes another round.
                requests = 0;
                // The plug-ins run unlocked because request_callback takes this same mutex.
                lock.unlock();
                pump_owner();
                lock.lock();
            }
        });
    }

    void stop_main_thread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        // The joinable test lets a test stop the thread itself and the destructor call this again.
        if (main_thread.joinable()) main_thread.join();
    }

    // What FL does when it gets to it: on_main_thread on every plug-in.
    void pump_owner() {
        for (auto& s : slots)
            if (s->plugin) s->plugin->on_main_thread(s->plugin);
    }

    // The slot stays, with a null plugin, so that pumps skip it, the host outlives the plug-in's
    // destroy, and later slots keep their index.
    void destroy(const clap_plugin_t* p) {
        for (auto& s : slots)
            if (s->plugin == p) s->plugin = nullptr;
        p->destroy(p);
    }

    static void request_callback(const clap_host_t* h) {
        FakeFl* fl = static_cast<Slot*>(h->host_data)->fl;
        // Runs before the answer_callbacks test, so the hook fires even while FL's main thread is
        // kept away.
        if (fl->on_request) fl->on_request();
        if (!fl->answer_callbacks) return;
        {
            std::lock_guard<std::mutex> lock(fl->mutex);
            fl->requests++;
        }
        fl->wake.notify_all();
    }
};

extern "C" const clap_plugin_entry_t clap_entry;
inline const clap_plugin_entry_t& FakeFl::entry() { return clap_entry; }
