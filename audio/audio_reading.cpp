/*
 * Decodes a WAV or MP3 file into float samples, one vector per side. load_audio clears the result
 * and chooses a reader by extension. The WAV path opens the file and hands it to parse_wav, which
 * walks the chunks up to the sample data, checks the format, sizes the vectors and then fills them
 * block by block. The MP3 path leaves decoding to the platform decoder on a worker thread. Both
 * paths cap their length through frames_in_seconds, and failures come back as false with a message
 * in `error`.
 */
#include "audio/audio_data.h"

#include <cstring>
#include <thread>
#include <vector>

#include "audio/byte_reading.h"
#include "platform/files.h"
#include "platform/mp3.h"

namespace {

constexpr uint32_t TAG_PCM = 1;
constexpr uint32_t TAG_FLOAT = 3;
// With this tag the real format tag sits in the first two bytes of the sub-format field, at offset
// 24 of the chunk body.
constexpr uint32_t TAG_EXTENSIBLE = 0xFFFE;
constexpr size_t BLOCK_FRAMES = 4096;


// `seen` tells a missing chunk from one full of zeros. If a file has several fmt chunks before its
// data, the last one wins.
struct WavFormat {
    bool seen = false;
    uint32_t tag = 0, channels = 0, rate = 0, block_align = 0, bits = 0;
};


bool skip_bytes(std::FILE* f, uint64_t count) {
    return count == 0 || file_seek64(f, static_cast<int64_t>(count), SEEK_CUR);
}

// Reads the body of a "fmt " chunk of `size` bytes (at least 16) and skips its rest.
void read_fmt_chunk(std::FILE* f, uint32_t size, WavFormat& fmt) {
    // Zero-filled, so that fields a truncated file cannot supply read as 0.
    unsigned char body[40] = {};
    const size_t want = size < 40 ? size : 40;
    const size_t got = std::fread(body, 1, want, f);
    fmt.seen = true;
    fmt.tag = le16(body);
    fmt.channels = le16(body + 2);
    fmt.rate = le32(body + 4);
    fmt.block_align = le16(body + 12);
    fmt.bits = le16(body + 14);
    // If the chunk is too short for a sub-format, the tag stays extensible and accepted_format
    // refuses it.
    if (fmt.tag == TAG_EXTENSIBLE && size >= 40 && got == 40) fmt.tag = le16(body + 24);
    // Chunks are padded to an even length: for size 41, 40 bytes are read and 2 skipped, the last
    // byte and the pad. The 64-bit sum cannot wrap for sizes near 4 GiB.
    skip_bytes(f, uint64_t(size) - got + (size & 1));
}

// Walks the chunks up to "data"; false when there is no data chunk.
bool find_data_chunk(std::FILE* f, WavFormat& fmt, uint32_t& data_size) {
    unsigned char header[8];
    while (std::fread(header, 1, 8, f) == 8) {
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            // A shorter body would not reach the bit depth at offset 14.
            if (size < 16) return false;
            read_fmt_chunk(f, size, fmt);
        } else if (std::memcmp(header, "data", 4) == 0) {
            data_size = size;
            // The file now stands at the first sample byte, where read_samples starts. A fmt chunk
            // placed after the data is therefore not seen.
            return true;
        } else if (!skip_bytes(f, uint64_t(size) + (size & 1))) {
            return false;
        }
    }
    return false;
}

// Converts one block; two channels stay left and right, more are folded into
// the means of the even and of the odd channels.
template <typename Convert>
void fold_block(const unsigned char* buf, size_t frames, size_t stride, uint32_t channels, uint32_t bytes,
                Convert convert, float* left, float* right) {
    // The mono branch must not touch `right`, which is null for a mono source.
    if (channels == 1) {
        for (size_t i = 0; i < frames; ++i) left[i] = convert(buf + i * stride);
    } else if (channels == 2) {
        for (size_t i = 0; i < frames; ++i) {
            left[i] = convert(buf + i * stride);
            right[i] = convert(buf + i * stride + bytes);
        }
    } else {
        // With 5 channels the even side averages channels 0, 2 and 4 and the odd side 1 and 3, so
        // the divisors are 3 and 2.
        const float even_count = float((channels + 1) / 2), odd_count = float(channels / 2);
        for (size_t i = 0; i < frames; ++i) {
            float even = 0, odd = 0;
            for (uint32_t j = 0; j < channels; ++j) (j % 2 ? odd : even) += convert(buf + i * stride + j * bytes);
            left[i] = even / even_count;
            right[i] = odd / odd_count;
        }
    }
}

void convert_block(const unsigned char* buf, size_t frames, size_t stride, const WavFormat& fmt, float* left,
                   float* right) {
    // Width of one sample, used to step between channels; `stride` steps between frames and may
    // include padding after the last channel.
    const uint32_t bytes = fmt.bits / 8;
    auto run = [&](auto convert) { fold_block(buf, frames, stride, fmt.channels, bytes, convert, left, right); };
    const bool is_float = fmt.tag == TAG_FLOAT;
    // The case is chosen once per block, so each sample loop runs with a fixed width. The default
    // is reached only for 64-bit float, because accepted_format has refused the other widths.
    switch (fmt.bits) {
        case 8: run([](const unsigned char* p) { return wav_sample_to_float(p, 8, false); }); break;
        case 16: run([](const unsigned char* p) { return wav_sample_to_float(p, 16, false); }); break;
        case 24: run([](const unsigned char* p) { return wav_sample_to_float(p, 24, false); }); break;
        case 32:
            if (is_float) run([](const unsigned char* p) { return wav_sample_to_float(p, 32, true); });
            else run([](const unsigned char* p) { return wav_sample_to_float(p, 32, false); });
            break;
        default: run([](const unsigned char* p) { return wav_sample_to_float(p, 64, true); }); break;
    }
}

bool accepted_format(const WavFormat& fmt) {
    if (fmt.tag == TAG_PCM) return fmt.bits == 8 || fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32;
    if (fmt.tag == TAG_FLOAT) return fmt.bits == 32 || fmt.bits == 64;
    return false;
}

// Reads `frames` frames (or fewer at the end of the file) into out.left/right.
// The block holds at most `frames` frames, which the file does hold: a header
// that declares thousands of wide channels gets no buffer bigger than its data.
void read_samples(std::FILE* f, const WavFormat& fmt, size_t stride, uint64_t frames, AudioData& out) {
    const size_t block = frames < BLOCK_FRAMES ? size_t(frames) : BLOCK_FRAMES;
    std::vector<unsigned char> buf(stride * block);
    uint64_t done = 0;
    while (done < frames) {
        const size_t want = frames - done < block ? size_t(frames - done) : block;
        // Reading in units of `stride` makes the result a count of whole frames; a partial frame
        // at the end of the file is not converted.
        const size_t got = std::fread(buf.data(), stride, want, f);
        convert_block(buf.data(), got, stride, fmt, out.left.data() + done,
                      out.right.empty() ? nullptr : out.right.data() + done);
        done += got;
        if (got < want) break;
    }
    // parse_wav sized the vectors in advance, so after a short read the unused zeros are cut off
    // here.
    out.left.resize(done);
    if (!out.right.empty()) out.right.resize(done);
}

bool load_wav(const std::string& path, AudioData& out, std::string& error, double max_seconds) {
    UniqueFile f(open_file_utf8(path, "rb"));
    if (!f) return error = "cannot open " + path, false;
    if (!parse_wav(f.get(), out, error, max_seconds)) return error += ": " + path, false;
    return true;
}

bool load_mp3(const std::string& path, AudioData& out, std::string& error, double max_seconds) {
    // Opened only to report a missing file with the same message as for WAV; the temporary handle
    // closes before decoding starts.
    if (!UniqueFile(open_file_utf8(path, "rb"))) return error = "cannot open " + path, false;
    DecodedAudio decoded;
    bool ok = false;
    // The decoder runs on a short thread of its own, as the platform decoder may
    // need per-thread set-up that must not touch the caller's thread.
    std::thread worker([&] {
        // The reference captures hold because the thread is joined before any of these variables
        // is read or goes out of scope. The callback turns a sample rate into the frame limit.
        ok = mp3_decode_float(path, [&](double rate) { return frames_in_seconds(rate, max_seconds); }, decoded, error);
    });
    worker.join();
    // Filled in even when decoding failed, so a caller must check the result before using `out`.
    out.rate = decoded.rate;
    out.channels = decoded.channels;
    out.left = std::move(decoded.left);
    out.right = std::move(decoded.right);
    out.format = "mp3";
    return ok;
}

bool ends_with(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

uint64_t frames_in_seconds(double rate, double seconds) {
    const double product = rate * seconds;
    // Written as a negation so that NaN also lands here, along with products that would truncate
    // to 0.
    if (!(product >= 1.0)) return 0;
    // This is the largest double below 2^64; converting a larger one to uint64_t would be
    // undefined.
    if (product >= 18446744073709549568.0) return UINT64_MAX;
    return static_cast<uint64_t>(product);
}

float wav_sample_to_float(const unsigned char* p, uint32_t bits, bool is_float) {
    switch (bits) {
        // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1 and 255 gives about
        // 0.992.
        case 8: return (float(p[0]) - 128.0f) / 128.0f;
        case 16: return float(int16_t(le16(p))) / 32768.0f;
        // The three bytes go into the top of a 32-bit word, so the sign bit lands in place and the
        // 32-bit scale applies: 00 00 80 becomes -1.
        case 24: return float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24)) *
                        (1.0f / 2147483648.0f);
        case 32:
            if (is_float) {
                float v;
                // Copied because `p` may be unaligned. Float samples are not clamped, so values
                // beyond full scale survive.
                std::memcpy(&v, p, 4);
                return v;
            }
            return float(int32_t(le32(p))) * (1.0f / 2147483648.0f);
        case 64: {
            double v;
            std::memcpy(&v, p, 8);
            return float(v);
        }
        default: return 0.0f;
    }
}

bool parse_wav(std::FILE* f, AudioData& out, std::string& error, double max_seconds) {
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return error = "not a WAV file", false;
    WavFormat fmt;
    uint32_t data_size = 0;
    const bool has_data = find_data_chunk(f, fmt, data_size);
    if (!has_data || !fmt.seen || fmt.rate == 0 || fmt.channels == 0 || fmt.bits == 0)
        return error = "WAV file without fmt/data chunks", false;
    if (!accepted_format(fmt))
        return error = "unsupported WAV format (tag " + std::to_string(fmt.tag) + ", " + std::to_string(fmt.bits) +
                       " bit); use PCM 8/16/24/32-bit or 32/64-bit float",
               false;
    size_t stride = size_t(fmt.channels) * (fmt.bits / 8);
    if (fmt.block_align != 0 && fmt.block_align < stride) return error = "broken WAV header", false;
    // A larger declared frame size wins: 24-bit stereo needs 6 bytes, and with a declared 8 the
    // last 2 of each frame are skipped.
    if (fmt.block_align > stride) stride = fmt.block_align;
    // The header's size is only a claim: never size the buffers beyond what the file holds.
    const uint64_t left_in_file = file_bytes_left(f);
    // Sizes of 0 and 0xFFFFFFFF are taken as unknown length, and the rest of the file counts as
    // audio.
    uint64_t data_bytes = (data_size == 0 || data_size == 0xFFFFFFFFu) ? left_in_file : data_size;
    if (data_bytes > left_in_file) data_bytes = left_in_file;
    uint64_t frames = data_bytes / stride;
    const uint64_t limit = frames_in_seconds(fmt.rate, max_seconds);
    if (limit < frames) frames = limit;
    out.rate = fmt.rate;
    out.channels = fmt.channels;
    out.format = std::string("wav-") + (fmt.tag == TAG_FLOAT ? "float" : "pcm") + std::to_string(fmt.bits);
    out.left.assign(frames, 0.0f);
    // Stays empty for mono, which is how the measuring code recognises a mono source.
    if (fmt.channels > 1) out.right.assign(frames, 0.0f);
    read_samples(f, fmt, stride, frames, out);
    if (out.left.empty()) return error = "WAV file has no audio", false;
    return true;
}

bool load_audio(const std::string& path, AudioData& out, std::string& error, double max_seconds) {
    out = AudioData{};
    std::string lower = path;
    // Changes ASCII letters only, so UTF-8 bytes in the name keep their values. The readers still
    // get the path as given.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (lower.size() > 3 && (ends_with(lower, ".wav") || ends_with(lower, ".wave")))
        return load_wav(path, out, error, max_seconds);
    if (lower.size() > 3 && ends_with(lower, ".mp3")) return load_mp3(path, out, error, max_seconds);
    error = "unsupported file type (WAV or MP3): " + path;
    return false;
}
