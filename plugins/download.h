// Background downloads: the main thread starts one and polls it; the transfer
// runs on a thread of its own and keeps the body in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

constexpr uint64_t DOWNLOAD_MAX_BYTES = 33554432;

constexpr int DOWNLOAD_RUNNING = 0;
constexpr int DOWNLOAD_DONE = 1;
constexpr int DOWNLOAD_FAILED = 2;

struct Download {
    std::mutex lock;
    int state = DOWNLOAD_RUNNING;
    std::string data;   // the body, once done
    std::string error;  // the reason, once failed
    uint64_t received = 0;
};

struct DownloadRegistry {
    std::mutex mutex;
    std::map<int, std::shared_ptr<Download>> downloads;
    int next_handle = 1;
};

DownloadRegistry& download_registry();

// Registers a download of `url` (UTF-8) and starts its thread. The handle, or 0
// with `error` when no thread could be started (nothing then stays registered).
int start_download(const std::string& url, std::string& error);

// DOWNLOAD_RUNNING, DOWNLOAD_DONE or DOWNLOAD_FAILED. A finished result is handed
// out once; after that, and for a handle never started, "unknown download".
int poll_download(int handle, std::string& data, std::string& error, uint64_t& received);

// The thread's body; sets `download`'s final state.
void run_download(const std::string& url, Download& download);
