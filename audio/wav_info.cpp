/*
 * Walks the chunks of a WAV file for its format and data size, then reads the samples to find the
 * loudest frame. walk_chunks must run first and stop right behind the "data" chunk header, because
 * the samples are read from that position. For sample widths outside 2 to 4 bytes, or more than
 * MAX_READ_BYTES of data, the frame count comes from the header and loudest_frame stays 0.
 */
#include "audio/wav_info.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "audio/audio_data.h"
#include "audio/byte_reading.h"
#include "platform/files.h"

namespace {

constexpr uint64_t MAX_READ_BYTES = 0x10000000;  // 256 MiB


struct Header {
    uint32_t tag = 0, channels = 0, rate = 0, bits = 0, data_size = 0;
    bool has_data = false;
};

// The first 16 bytes of "fmt " and, for an extensible header, the sub-format's tag.
bool read_fmt(std::FILE* f, uint32_t size, Header& h) {
    unsigned char body[26] = {};
    const size_t want = size >= 40 ? 26 : 16;
    if (size < 16 || std::fread(body, 1, want, f) != want) return false;
    h.tag = le16(body);
    h.channels = le16(body + 2);
    h.rate = le32(body + 4);
    h.bits = le16(body + 14);
    if (h.tag == 0xFFFE && size >= 40) h.tag = le16(body + 24);
    // Skips the rest of the chunk and the pad byte that follows an odd size. A size of 18 leaves 2
    // bytes to skip; stopping short would misalign the next chunk header.
    return file_seek64(f, int64_t(size) - int64_t(want) + (size & 1), SEEK_CUR);
}

void walk_chunks(std::FILE* f, Header& h) {
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4)) return;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, f) == 8) {
        const uint32_t size = le32(chunk + 4);
        // The walk ends at the data, so a format chunk behind it is not seen and the rate stays 0,
        // which wav_info refuses.
        if (std::memcmp(chunk, "data", 4) == 0) {
            h.data_size = size;
            h.has_data = true;
            return;
        }
        const bool ok = std::memcmp(chunk, "fmt ", 4) == 0 ? read_fmt(f, size, h)
                                                           : file_seek64(f, int64_t(size) + (size & 1), SEEK_CUR);
        if (!ok) return;
    }
}

// First frame at which a 10 ms peak follower on the first channel is highest.
uint32_t loudest_frame(const std::vector<unsigned char>& data, const Header& h, uint32_t bytes, uint32_t& frames) {
    // The caller has ruled out zero channels and zero bytes, so the stride is a valid divisor.
    const size_t stride = size_t(bytes) * h.channels;
    frames = uint32_t(data.size() / stride);
    const bool is_float = h.tag == 3 && bytes == 4;
    const double t = 1.0 - 1.0 / (0.01 * h.rate);
    double u = 0, best = -1;
    uint32_t at = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double x = std::fabs(double(wav_sample_to_float(data.data() + i * stride, bytes * 8, is_float)));
        u = std::max(u * t, x);
        // Starting best at -1 makes frame 0 the answer for silence.
        if (u > best) best = u, at = i;
    }
    return at;
}

}  // namespace

bool wav_info(const std::string& path, WavInfo& info, std::string& error) {
    UniqueFile f(open_file_utf8(path, "rb"));
    if (!f) return error = "cannot open " + path, false;
    Header h;
    walk_chunks(f.get(), h);
    if (!h.has_data || h.rate == 0 || h.channels == 0 || h.bits == 0 || h.data_size == 0)
        return error = "not a PCM WAV file: " + path, false;
    // Rounds up to whole bytes, so 12 bits take 2 and 20 bits take 3.
    const uint32_t bytes = (h.bits + 7) / 8;
    info = WavInfo{};
    info.sample_rate = h.rate;
    info.frames = uint32_t(h.data_size / (uint64_t(bytes) * h.channels));
    if (bytes < 2 || bytes > 4 || h.data_size > MAX_READ_BYTES) return true;
    // Read what the file holds, never more than the header claims.
    std::vector<unsigned char> data(std::min<uint64_t>(h.data_size, file_bytes_left(f.get())));
    data.resize(std::fread(data.data(), 1, data.size(), f.get()));
    // Replaces the header's frame count with the whole frames actually read, which is lower for a
    // truncated file.
    info.loudest_frame = loudest_frame(data, h, bytes, info.frames);
    return true;
}
