/*
 * Keeps texts by key in one process-wide map behind a mutex, with a counter that tells a reader
 * whether any text has changed.
 */
#include "core/status_store.h"

#include <map>
#include <mutex>

namespace {

struct StatusStore {
    std::mutex mutex;
    std::map<std::string, std::string> entries;
    uint64_t changes = 0;
};

StatusStore& status_store() {
    static StatusStore store;
    return store;
}

}  // namespace

void status_set(const std::string& key, const std::string& text) {
    StatusStore& store = status_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    std::string& entry = store.entries[key];
    // Setting the same text again leaves the counter alone, as does a first set to "".
    if (entry != text) {
        entry = text;
        store.changes++;
    }
}

std::string status_get(const std::string& key, uint64_t* counter) {
    StatusStore& store = status_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (counter) *counter = store.changes;
    auto it = store.entries.find(key);
    return it == store.entries.end() ? std::string() : it->second;
}
