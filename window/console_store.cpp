// The Console's store: appending, levels, polling the log ring and tailing the
// worker logs, and what the view shows and copies.
#include <algorithm>
#include <ctime>

#include "core/json_text.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "window/console.h"
#include "window/text_units.h"
#include "window/ui_state.h"

namespace {

// Collects lines from the log ring and from worker log files into one bounded, numbered list, and
// selects from it what the view shows and copies. Each poll first drains the ring, then at most
// once a second lists the log folders and reads what each file has gained since its saved offset.
// Everything passes through console_append, which numbers and grades the line. Clearing, pausing
// and selecting compare against those numbers, so trimming old lines does not shift them.
constexpr uint32_t FILE_POLL_MS = 1000;
constexpr int64_t RECENT_SECONDS = 600;
constexpr uint64_t FIRST_TAIL_BYTES = 4096;
constexpr size_t MAX_READ_BYTES = 262144;
constexpr size_t MAX_LINES_PER_READ = 400;
constexpr size_t MAX_PENDING_BYTES = 4096;
constexpr size_t MAX_LINE_BYTES = 300;
// Stored as the first byte of a tail's pending text, it carries the "drop the first line" state
// from one read to the next without a separate field.
constexpr char DROP_FIRST = '\x01';

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// A tail first met by the first poll starts near the end of a recent log and
// at the end of an old one; any later one reads the whole file.
LogTail first_tail(const FileEntry& file, bool first_poll) {
    LogTail tail;
    if (!first_poll) return tail;
    // A log untouched for 600 seconds or more starts at its end, so only later additions appear. A
    // recent one of 10000 bytes starts at 5904, probably inside a line, hence the drop mark. One
    // of 4096 bytes or less is read from 0 and needs no mark.
    if (static_cast<int64_t>(std::time(nullptr)) - file.modified >= RECENT_SECONDS) {
        tail.offset = file.size;
    } else if (file.size > FIRST_TAIL_BYTES) {
        tail.offset = file.size - FIRST_TAIL_BYTES;
        tail.pending = std::string(1, DROP_FIRST);
    }
    return tail;
}

// Cuts at every CR and LF; answers the complete lines, leaves the rest in `rest`.
std::vector<std::string> complete_lines(const std::string& text, std::string& rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // CR LF yields an extra empty line: "a\r\nb" gives "a", "" and the rest "b". The caller
        // skips empty lines, so a CR LF pair split between two reads does no harm either.
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    rest = text.substr(start);
    return lines;
}

// Up to `want` bytes from `offset`, the file shared with its writer.
bool read_at(const std::string& path, uint64_t offset, size_t want, std::string& bytes) {
    std::FILE* f = open_existing_for_read(path);
    if (!f) return false;
    bytes.resize(want);
    bool ok = file_seek64(f, static_cast<int64_t>(offset), SEEK_SET);
    // A short read is not a failure: the buffer is cut to the bytes that arrived, and only a
    // stream error or a failed seek answers false.
    bytes.resize(ok ? std::fread(bytes.data(), 1, want, f) : 0);
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Labels each log by its source: "sep" plus the file name without ".log", or "job" plus the folder
// name. message_colour in the page looks for these two prefixes, so they must change together. A
// job folder without a worker.log is passed over by tail_log_file.
void tail_folder_logs(ConsoleStore& store, const std::string& base, bool first) {
    const std::string sep = path_separator();
    std::vector<FileEntry> entries;
    std::string logs = base + sep + "separators" + sep + "logs";
    if (list_folder(logs, entries))
        for (const FileEntry& e : entries)
            if (!e.is_folder && e.name.size() > 4 && e.name.ends_with(".log"))
                tail_log_file(store, logs + sep + e.name, "sep " + e.name.substr(0, e.name.size() - 4), first);
    std::string jobs = base + sep + "cache" + sep + "separations";
    if (list_folder(jobs, entries))
        for (const FileEntry& e : entries)
            if (e.is_folder) tail_log_file(store, jobs + sep + e.name + sep + "worker.log", "job " + e.name, first);
}

}  // namespace

int32_t console_line_level(const std::string& text) {
    std::string t = lower_ascii(text);
    // Error words are tested before warning words, so "Timeout, retry failed" is 2 and not 1.
    // Matching is by substring on lowered text, so the words listed here must be lower case.
    if (contains_any(t, {"error", "failed", "traceback", "exception", "crash"})) return 2;
    if (contains_any(t, {"warn", "busy", "refuse", "abandoned", "not ready", "timed out", "timeout"})) return 1;
    return 0;
}

void console_append(ConsoleStore& store, const std::string& text) {
    // The level is settled once, here, so later painting and counting need not search the text
    // again.
    store.lines.push_back({store.next_seq++, text, console_line_level(text)});
    while (store.lines.size() > store.max_lines) store.lines.pop_front();
}

uint64_t console_error_count(const ConsoleStore& store, uint64_t mark) {
    return static_cast<uint64_t>(std::count_if(store.lines.begin(), store.lines.end(), [&](const ConsoleLine& l) {
        return l.seq > mark && l.level == 2;
    }));
}

// An empty store answers 0, which is below every real number.
uint64_t console_newest_seq(const ConsoleStore& store) { return store.lines.empty() ? 0 : store.lines.back().seq; }

std::string console_base_folder(const ConsoleStore& store) {
    if (!store.base_override.empty()) return store.base_override;
    std::string data = local_app_data_folder();
    return data.empty() ? "" : data + path_separator() + "PlivetFL";
}

bool console_poll(ConsoleStore& store, bool tail_files) {
    // Arrivals are judged by the next number and not by the list's length, which stays the same
    // once the store is full and each new line pushes out an old one.
    uint64_t before = store.next_seq;
    for (const std::string& line : log_lines_since(store.log_cursor)) console_append(store, line);
    if (!tail_files) return store.next_seq != before;
    uint32_t now = ui_now();
    // The first file poll skips the wait, since last_file_poll holds no real time until then.
    if (store.first_file_poll_done && ticks_between(store.last_file_poll, now) < static_cast<int32_t>(FILE_POLL_MS))
        return store.next_seq != before;
    store.last_file_poll = now;
    // Taken before the flag is set; it tells first_tail whether a log was already there when
    // watching began. A log that turns up later is read from its first byte.
    bool first = !store.first_file_poll_done;
    store.first_file_poll_done = true;
    std::string base = console_base_folder(store);
    if (!base.empty()) tail_folder_logs(store, base, first);
    return store.next_seq != before;
}

void tail_log_file(ConsoleStore& store, const std::string& path, const std::string& label, bool first_poll) {
    FileEntry file;
    if (!file_entry(path, file) || file.is_folder) return;
    auto found = store.tails.find(path);
    if (found == store.tails.end()) found = store.tails.emplace(path, first_tail(file, first_poll)).first;
    LogTail& tail = found->second;
    // Dropping the pending text along with the offset keeps the end of the old content from being
    // joined to the start of the new.
    if (file.size < tail.offset) tail = LogTail{};  // rewritten: from its start
    if (file.size == tail.offset) return;
    std::string bytes;
    size_t want = static_cast<size_t>(std::min<uint64_t>(file.size - tail.offset, MAX_READ_BYTES));
    // On a failed read the offset and pending text are untouched, so the next poll tries the same
    // range again.
    if (!read_at(path, tail.offset, want, bytes)) return;
    tail.offset += bytes.size();
    // Joins a line split between reads: pending "ab" and new bytes "c\nd" give the line "abc" and
    // leave "d" pending.
    std::string text = tail.pending + bytes;
    bool drop_first = !text.empty() && text[0] == DROP_FIRST;
    if (drop_first) text.erase(0, 1);
    std::string rest;
    std::vector<std::string> lines = complete_lines(text, rest);
    // Without a line end the partial first line is still to be dropped.
    tail.pending = drop_first && lines.empty() ? DROP_FIRST + rest : rest;
    if (tail.pending.size() > MAX_PENDING_BYTES) tail.pending.clear();
    std::string stamp = local_clock_text();
    size_t kept = 0;
    // Index 0 is skipped when the read began inside a line. Only lines that are stored count
    // towards the limit; empty ones do not.
    for (size_t i = drop_first ? 1 : 0; i < lines.size() && kept < MAX_LINES_PER_READ; ++i) {
        std::string line = one_line(lines[i], MAX_LINE_BYTES);
        if (line.empty()) continue;
        console_append(store, stamp + " " + label + ": " + line);
        ++kept;
    }
}

std::vector<const ConsoleLine*> console_visible_lines() {
    const UiState& s = ui_state();
    std::string filter = lower_ascii(s.console_filter);
    std::vector<const ConsoleLine*> shown;
    for (const ConsoleLine& l : s.console.lines) {
        if (l.seq <= s.console_clear_mark) continue;
        if (s.console_pause_mark != 0 && l.seq > s.console_pause_mark) continue;
        if (s.console_errors_only && l.level != 2) continue;
        if (!filter.empty() && lower_ascii(l.text).find(filter) == std::string::npos) continue;
        shown.push_back(&l);
    }
    return shown;
}

std::string console_copy_text() {
    const UiState& s = ui_state();
    uint64_t lo = std::min(s.console_sel_anchor, s.console_sel_end);
    uint64_t hi = std::max(s.console_sel_anchor, s.console_sel_end);
    std::string text;
    // A selection only narrows what is visible: lines inside the range but hidden by a filter are
    // not copied. Without a selection every visible line is taken.
    for (const ConsoleLine* l : console_visible_lines())
        if (lo == 0 || (l->seq >= lo && l->seq <= hi)) text += l->text + "\r\n";
    return text;
}
