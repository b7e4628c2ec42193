/*
 * Copies a project file to a new path, either as it is or with chosen events left out. For a
 * rewrite the whole file is read into memory, its event stream is located and split, and the
 * marking passes decide the fate of each event. rewrite_flp_events then joins what remains and
 * stores the new data length. Input that does not parse gives an empty rewrite, and
 * copy_project_file then writes the original bytes instead.
 */
#include "engine/project_copy.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/folders.h"

namespace {

constexpr size_t MIN_FILE_BYTES = 16;  // "FLhd", H, "FLdt", L: a copy without events is this short
// Six bytes of seven bits give at most 42 bits, so the shifts in split_flp_events stay well inside
// 64 bits.
constexpr int MAX_LENGTH_BYTES = 6;

// One mark per event. EMPTY keeps the event's id but writes it with a length of zero.
enum : uint8_t { KEEP = 0, DROP = 1, EMPTY = 2 };

// FL's event ids the rewrite looks at.
enum : uint8_t {
    ID_NEW_CHANNEL = 64,
    ID_NEW_PATTERN = 65,
    ID_SECTION_END_VALUE = 98,
    ID_ARRANGEMENT = 99,
    ID_MARKER_START = 148,
    ID_BEFORE_TRACK = 204,
    ID_MARKER_END = 205,
    ID_PATTERN_END_A = 216,
    ID_PATTERN_END_B = 226,
    ID_PATTERN_END_C = 227,
    ID_EMPTIED = 233,
    ID_TRACK = 236,
    ID_ARRANGEMENT_END = 238,
    ID_DROPPED = 239,
};

uint32_t read_u32(const std::string& data, size_t at) {
    uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
}

void append_u32(std::string& out, uint32_t v) {
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    out.append(bytes, 4);
}

// The ids allowed between a 148 and its 205. Any other id means this is not a marker group, and
// the 148 stays in the file.
bool inside_marker_group(uint8_t id) {
    return id == 33 || id == 34 || id == 45 || id == 46 || id == 101 || id == 168;
}

// The event that ends a pattern is not part of it, so it is not dropped along with that pattern.
bool ends_pattern(uint8_t id) {
    return id == ID_NEW_CHANNEL || id == ID_NEW_PATTERN || id == ID_ARRANGEMENT || id == ID_PATTERN_END_A ||
           id == ID_PATTERN_END_B || id == ID_PATTERN_END_C;
}

// The index of the 205 that closes a marker group opened by the 148 at i, or 0.
size_t marker_group_end(const std::vector<FlpEvent>& events, size_t i) {
    for (size_t j = i + 1; j < events.size(); ++j) {
        if (events[j].id == ID_MARKER_END) return j;
        if (!inside_marker_group(events[j].id)) return 0;
    }
    // 0 can stand for "none" because a closing event comes after i and so has an index of at least
    // 1.
    return 0;
}

// Looks only between an arrangement's 99 and its 238. Events 148, 33, 205 at indexes 10 to 12 are
// all marked and count as one group.
int mark_marker_groups(const std::vector<FlpEvent>& events, std::vector<uint8_t>& mark) {
    int count = 0;
    bool in_arrangement = false;
    for (size_t i = 0; i < events.size(); ++i) {
        uint8_t id = events[i].id;
        if (id == ID_ARRANGEMENT) in_arrangement = true;
        else if (id == ID_ARRANGEMENT_END) in_arrangement = false;
        if (!in_arrangement || id != ID_MARKER_START) continue;
        size_t end = marker_group_end(events, i);
        if (end == 0) continue;
        for (size_t j = i; j <= end; ++j) mark[j] = DROP;
        ++count;
        i = end;
    }
    return count;
}

// Drops each 65 and what follows it, up to an event that ends_pattern names or the end of the
// list.
void mark_patterns(const std::vector<FlpEvent>& events, std::vector<uint8_t>& mark) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].id != ID_NEW_PATTERN) continue;
        mark[i] = DROP;
        size_t j = i + 1;
        for (; j < events.size() && !ends_pattern(events[j].id); ++j) mark[j] = DROP;
        // The loop's own increment brings i back to j, so a 65 that ended this run opens the next:
        // with 65 at 4 and at 7, events 4 to 6 are marked and 7 is looked at afresh.
        i = j - 1;
    }
}

// Low byte first: 09 00 is 9. The event must have a two-byte value, as ids 64 to 127 do.
uint16_t word_of(const std::string& data, const FlpEvent& e) {
    auto lo = static_cast<uint8_t>(data[e.start + 1]), hi = static_cast<uint8_t>(data[e.start + 2]);
    return static_cast<uint16_t>(lo | hi << 8);
}

// Strips the sections that follow the second and later 236 events, while the first keeps its
// contents. The 236 events themselves are not marked here. k counts them from 0 through the whole
// file and is not reset between arrangements.
void mark_tracks(const std::string& data, const std::vector<FlpEvent>& events, std::vector<uint8_t>& mark) {
    int k = -1;
    bool in_section = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const FlpEvent& e = events[i];
        if (e.id == ID_EMPTIED) {
            // An event already dropped with its pattern stays dropped, which is why this pass must
            // run after mark_patterns.
            if (mark[i] == KEEP) mark[i] = EMPTY;
        } else if (e.id == ID_DROPPED) {
            mark[i] = DROP;
        } else if (e.id == ID_TRACK) {
            ++k;
            // A 204 directly before a 236 belongs to the track that follows; the one before the
            // first track is kept because k is still -1.
            in_section = true;
        } else if (e.id == ID_BEFORE_TRACK && i + 1 < events.size() && events[i + 1].id == ID_TRACK && k >= 0) {
            mark[i] = DROP;
        } else if (in_section) {
            if (e.id == ID_SECTION_END_VALUE) {
                // A 98 is kept whatever its value; from 9 upwards it also closes the section, so
                // later events are left alone until the next 236.
                if (word_of(data, e) >= 9) in_section = false;
            } else if (k >= 1) {
                mark[i] = DROP;
            }
        }
    }
}

bool read_whole_file(const std::string& path, std::string& out) {
    std::FILE* f = open_existing_for_read(path);
    if (!f) return false;
    out.assign(file_bytes_left(f), '\0');
    size_t got = std::fread(out.data(), 1, out.size(), f);
    // The file may have shrunk since its size was taken, so only the bytes that arrived are kept.
    out.resize(got);
    char buffer[1 << 16];  // a file that grew since
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Writes a file that must not exist; a failed write leaves nothing behind.
bool write_new_file(const std::string& path, const std::string& data) {
    std::FILE* f = create_new_file(path);
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered data may reach the disk only on closing, so a failed close counts as a failed
    // write. The close stands first in the condition so that it runs even after a short write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) remove_file_at(path);
    return ok;
}

std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string exists_message(const std::string& target) { return "the target exists (never overwritten): " + target; }

}  // namespace

// With a header of 6 bytes, "FLdt" is at 14, the data length at 18 and the events start at 22.
// Bytes after the stream are allowed.
bool flp_layout(const std::string& data, FlpLayout& out) {
    if (data.size() < MIN_FILE_BYTES || data.compare(0, 4, "FLhd") != 0) return false;
    // Held in 64 bits so that a huge length in the file cannot wrap around and pass the size
    // checks.
    uint64_t header = read_u32(data, 4);
    if (header + 16 > data.size() || data.compare(header + 8, 4, "FLdt") != 0) return false;
    uint64_t end = header + 16 + read_u32(data, header + 12);
    if (end > data.size()) return false;
    out.events_start = header + 16;
    out.events_end = end;
    return true;
}

// The caller must pass start <= end <= data.size(). On failure `out` may hold the events split so
// far.
bool split_flp_events(const std::string& data, size_t start, size_t end, std::vector<FlpEvent>& out) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    out.clear();
    out.reserve((end - start) / 8);
    size_t p = start;
    while (p < end) {
        uint8_t id = b[p];
        size_t q = p + 1;
        uint64_t size;
        if (id < 64) size = 1;
        else if (id < 128) size = 2;
        else if (id < 192) size = 4;
        else {
            size = 0;
            int n = 0;
            for (;; ++n) {
                if (n == MAX_LENGTH_BYTES || q >= end) return false;
                uint8_t byte = b[q++];
                // Seven bits per byte, lowest first, with the top bit set while more follow: 0x85
                // 0x01 is 5 + 128 = 133.
                size |= uint64_t(byte & 0x7F) << (7 * n);
                if (!(byte & 0x80)) break;
            }
        }
        // q never exceeds end here, so the subtraction cannot wrap.
        if (size > end - q) return false;
        out.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(q + size), id});
        p = q + size;
    }
    return true;
}

std::string rewrite_flp_events(const std::string& data, int& count, bool clean) {
    count = 0;
    FlpLayout layout;
    std::vector<FlpEvent> events;
    // Offsets are kept in 32 bits: a file past 4 GiB is copied as it is.
    if (data.size() > UINT32_MAX || !flp_layout(data, layout) ||
        !split_flp_events(data, layout.events_start, layout.events_end, events))
        return std::string();
    std::vector<uint8_t> mark(events.size(), KEEP);
    int groups = mark_marker_groups(events, mark);
    if (clean) {
        mark_patterns(events, mark);
        mark_tracks(data, events, mark);
    }
    std::string out;
    out.reserve(data.size());
    // Leaves out the old four-byte data length; a placeholder takes its place until the new size
    // is known.
    out.append(data, 0, layout.events_start - 4);
    size_t length_at = out.size();
    append_u32(out, 0);
    // Kept events go out in whole runs of the input.
    size_t run = layout.events_start;
    for (size_t i = 0; i < events.size(); ++i) {
        const FlpEvent& e = events[i];
        if (mark[i] == KEEP) continue;
        // Copies what was kept since the last marked event; between two marked neighbours this is
        // nothing.
        out.append(data, run, e.start - run);
        // An id and a zero length byte form a whole event only for ids from 192 up, which 233 is.
        if (mark[i] == EMPTY) out.append({static_cast<char>(e.id), '\0'});
        run = e.end;
    }
    out.append(data, run, layout.events_end - run);
    uint32_t length = static_cast<uint32_t>(out.size() - length_at - 4);
    std::memcpy(out.data() + length_at, &length, 4);
    out.append(data, layout.events_end, std::string::npos);
    count = groups;
    return out;
}

bool is_absolute_flp_path(const std::string& path) {
    return path.size() >= 5 && is_absolute_path(path) && lower_ascii(path.substr(path.size() - 4)) == ".flp";
}

int copy_project_file(const std::string& source, const std::string& target, int strip, std::string& error) {
    if (!is_absolute_flp_path(source) || !is_absolute_flp_path(target)) {
        error = "only absolute .flp paths can be copied";
        return -1;
    }
    if (path_kind(target) != PATH_MISSING) {
        error = exists_message(target);
        return -1;
    }
    if (strip == 0) {
        if (copy_file_to_new(source, target)) return 1;
        // The target may have been made by someone else since the check.
        error = path_kind(target) != PATH_MISSING ? exists_message(target)
                                                  : "cannot copy " + source + " to " + target;
        return -1;
    }
    std::string data;
    if (!read_whole_file(source, data)) {
        error = "cannot read " + source;
        return -1;
    }
    int count = 0;
    std::string rewritten = rewrite_flp_events(data, count, strip > 1);
    // A successful rewrite holds at least the header, so empty can only mean that the input did
    // not parse.
    const std::string& bytes = rewritten.empty() ? data : rewritten;
    if (!write_new_file(target, bytes)) {
        error = path_kind(target) != PATH_MISSING ? exists_message(target) : "cannot write " + target;
        return -1;
    }
    return rewritten.empty() ? 0 : count;
}
