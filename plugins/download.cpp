/*
 * Fetches URLs on detached threads and hands each result over by polling. start_download registers
 * a shared Download under a new handle, run_download fills it from fetch_body, and poll_download
 * reports progress and removes the entry once it has finished. The registry's mutex guards the map
 * and the handle counter, while each Download's own lock guards its fields. Thread and registry
 * share ownership of the Download, so neither depends on the other's lifetime.
 */
#include "plugins/download.h"

#include <system_error>
#include <thread>

#include "platform/https.h"

namespace {

// The scheme rule looks at the host as written: plain http only to the loopback names.
bool download_allowed(const HttpsUrlParts& parts) {
    return parts.scheme == "https" || parts.host == "127.0.0.1" || parts.host == "localhost";
}

// Fetches the body into `body`; "" on success, else the failure's text.
std::string fetch_body(const std::string& url, Download& download, std::string& body) {
    HttpsUrlParts parts;
    if (!https_split_url(url, parts)) return "bad URL";
    if (!download_allowed(parts)) return "only https downloads are allowed";
    bool too_large = false;
    // Called for each piece received; returning false asks for the transfer to stop. The body
    // belongs to this thread alone, so only the progress count needs the lock.
    auto piece = [&](const char* data, size_t size) {
        body.append(data, size);
        {
            std::lock_guard<std::mutex> guard(download.lock);
            download.received = body.size();
        }
        // Exactly 33554432 bytes still pass; one more sets the flag.
        too_large = body.size() > DOWNLOAD_MAX_BYTES;
        return !too_large;
    };
    HttpsGetResult got = https_get(url, piece);
    // Tested before got.ok, so a transfer stopped by the limit reports its size and not a general
    // failure.
    if (too_large) return "download larger than 32 MB";
    // A transfer cut off part-way is a failure, never a shorter file.
    if (!got.ok) return "download failed (error " + std::to_string(got.error_number) + ")";
    if (got.status != 200) return "HTTP " + std::to_string(got.status);
    return "";
}

}  // namespace

DownloadRegistry& download_registry() {
    static DownloadRegistry registry;
    return registry;
}

void run_download(const std::string& url, Download& download) {
    std::string body;
    std::string error = fetch_body(url, download, body);
    // Error, data and state change under one lock, so a poll cannot see DOWNLOAD_DONE without the
    // body.
    std::lock_guard<std::mutex> guard(download.lock);
    download.error = error;
    if (error.empty()) {
        download.data = std::move(body);
        download.state = DOWNLOAD_DONE;
    } else {
        download.data.clear();
        download.state = DOWNLOAD_FAILED;
    }
}

int start_download(const std::string& url, std::string& error) {
    auto download = std::make_shared<Download>();
    DownloadRegistry& registry = download_registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    // Handles count up from 1, which leaves 0 free to mean failure.
    int handle = registry.next_handle++;
    registry.downloads[handle] = download;
    try {
        // The thread holds its own copy of the URL and a share of the Download, so both outlast
        // this call.
        std::thread([url, download] { run_download(url, *download); }).detach();
    } catch (const std::system_error&) {
        registry.downloads.erase(handle);
        error = "cannot start a download thread";
        return 0;
    }
    return handle;
}

int poll_download(int handle, std::string& data, std::string& error, uint64_t& received) {
    DownloadRegistry& registry = download_registry();
    std::shared_ptr<Download> download;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        auto it = registry.downloads.find(handle);
        if (it == registry.downloads.end()) {
            error = "unknown download";
            received = 0;
            return DOWNLOAD_FAILED;
        }
        // Taking a share lets the registry mutex go before the download's lock is awaited. It also
        // keeps the Download, and the lock held on it, alive after the erase below.
        download = it->second;
    }
    // The download thread never takes the registry mutex, so holding the
    // download's lock while erasing cannot deadlock with it.
    std::lock_guard<std::mutex> guard(download->lock);
    received = download->received;
    if (download->state != DOWNLOAD_RUNNING) {
        data = std::move(download->data);
        error = download->error;
        std::lock_guard<std::mutex> registry_guard(registry.mutex);
        registry.downloads.erase(handle);
    }
    return download->state;
}
