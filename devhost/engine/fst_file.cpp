/*
 * Reads and writes the plugin name in a preset container, an FLhd header chunk followed by an FLdt
 * chunk of events. The reader cuts out the event data, then steps from event to event until it
 * meets the name. The writer produces a container holding that single event.
 */
#include "devhost/engine/fst_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t MAX_PRESET_BYTES = 64 << 20;

uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The event data of the container, or false when it is not one.
bool event_chunk(const std::string& file, std::string& events) {
    if (file.size() < 8 || file.compare(0, 4, "FLhd") != 0) return false;
    // The header's own length field decides where FLdt starts: a length of 6 puts it at byte 14.
    size_t at = 8 + size_t(u32_at(file, 4));
    if (at + 8 > file.size() || file.compare(at, 4, "FLdt") != 0) return false;
    size_t n = u32_at(file, at + 4);
    if (at + 8 + n > file.size()) return false;
    events = file.substr(at + 8, n);
    return true;
}

std::string from_utf16le(const std::string& bytes) {
    std::string out;
    // Stops at a zero character or the end of the data, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned c = static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (c == 0) break;
        out += c < 0x80 ? static_cast<char>(c) : '?';  // plugin names are ASCII
    }
    return out;
}

}  // namespace

bool read_fst_plugin(const std::string& path, std::string& plugin) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string events;
    if (file.size() > MAX_PRESET_BYTES || !event_chunk(file, events)) return false;
    for (size_t i = 0; i < events.size();) {
        int id = static_cast<uint8_t>(events[i++]);
        size_t n = id < 64 ? 1 : id < 128 ? 2 : id < 192 ? 4 : 0;
        if (id >= 192) {
            // The length comes in groups of seven bits, lowest first, and a set top bit means
            // another follows: AC 02 gives 44 + 256 = 300. At most six bytes are read.
            for (int shift = 0; i < events.size(); shift += 7) {
                uint8_t b = static_cast<uint8_t>(events[i++]);
                n |= size_t(b & 0x7F) << shift;
                if (!(b & 0x80) || shift > 28) break;
            }
        }
        // An event that claims more data than remains makes the whole read fail.
        if (i + n > events.size()) return false;
        if (id == FST_PLUGIN_NAME_EVENT) {
            plugin = from_utf16le(events.substr(i, n));
            // The first name event decides the result, and an empty name counts as failure.
            return !plugin.empty();
        }
        i += n;
    }
    return false;
}

std::string fst_file_bytes(const std::string& plugin) {
    std::string name;
    for (char c : plugin) name += {c, '\0'};
    name += std::string(2, '\0');
    std::string events(1, static_cast<char>(FST_PLUGIN_NAME_EVENT));
    // Writes the length in the same seven-bit form. A five-letter name is 12 bytes with its
    // terminator, so its length fits in one byte, 0C.
    for (size_t n = name.size(); ; n >>= 7) {
        events += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
        if (n <= 0x7F) break;
    }
    events += name;
    std::string file = "FLhd";
    put_u32(file, 6);
    // The explicit count keeps the zero bytes, since a plain literal would end at the first one.
    file += std::string("\x00\x00\x01\x00\x60\x00", 6);  // format 0, one channel, 96 ticks a quarter
    file += "FLdt";
    put_u32(file, static_cast<uint32_t>(events.size()));
    return file + events;
}
