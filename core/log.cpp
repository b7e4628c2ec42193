/*
 * Keeps the same log lines in two places, a bounded ring in memory and a file. log_line adds to
 * both under the ring's mutex, so their order agrees between threads. The running total gives each
 * line its number, which lets log_lines_since hand a reader only what is new since its mark.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"

namespace {

struct LogRing {
    std::mutex mutex;
    std::deque<std::string> lines;
    uint64_t total = 0;
};

LogRing& log_ring() {
    static LogRing ring;
    return ring;
}

}  // namespace

std::string local_clock_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

namespace {

std::string roll_partner(const std::string& path) {
    return path.substr(0, path.size() - 4) + ".1.log";
}

// Called with the ring's mutex held, which also keeps writers in order. The
// file holds request texts: only this user may read it (created 0600, never
// through a link, in a folder of this user's own).
void append_to_file(const std::string& line) {
    std::string path = log_file_path();
    int64_t size = 0;
    if (!append_private_file(path, line + "\n", size)) return;
    // Checked after the write, so the line that passes the limit still lands in the old file. The
    // previous .1.log is removed first to make room for the rename.
    if (size > LOG_FILE_ROLL_BYTES) {
        std::string old = roll_partner(path);
        remove_file_at(old);
        std::error_code ignored;
        std::filesystem::rename(path_from_utf8(path), path_from_utf8(old), ignored);
    }
}

}  // namespace

std::string log_file_path() { return temp_folder() + "plivetfl-bridge.log"; }

void log_line(const std::string& text) {
    std::string line = local_clock_text() + " " + text;
    LogRing& ring = log_ring();
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.lines.push_back(line);
    ring.total++;
    if (ring.lines.size() > LOG_RING_LINES) ring.lines.pop_front();
    append_to_file(line);
}

std::vector<std::string> log_lines_since(uint64_t& mark) {
    LogRing& ring = log_ring();
    std::lock_guard<std::mutex> lock(ring.mutex);
    uint64_t oldest = ring.total - ring.lines.size() + 1;
    uint64_t first = mark + 1 > oldest ? mark + 1 : oldest;
    std::vector<std::string> out;
    for (uint64_t n = first; n <= ring.total; ++n) out.push_back(ring.lines[n - oldest]);
    mark = ring.total;
    return out;
}

void log_fl_internal(const std::string& label) { log_line("-> FL internal: " + label); }
