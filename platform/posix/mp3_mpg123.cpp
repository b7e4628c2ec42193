#include "platform/mp3.h"

#include <mpg123.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

const char* const NO_DECODER = "Media Foundation is not available: only WAV files can be read";
const char* const CANNOT_OPEN = "Windows cannot decode this file (no MP3 decoder?): only WAV files can be read";
const char* const NO_STREAM = "cannot decode the audio stream of this file";
const char* const NO_FORMAT = "decoded audio has no format";
const char* const NO_AUDIO = "the file decoded to no audio";
constexpr size_t BUFFER_BYTES = 65536;

struct HandleCloser {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
using Handle = std::unique_ptr<mpg123_handle, HandleCloser>;

bool library_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = mpg123_init() == MPG123_OK; });
    return ok;
}

// Float output at every rate the library knows, mono or stereo.
bool ask_for_float(mpg123_handle* h) {
    if (mpg123_format_none(h) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) {
        if (mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK) return false;
    }
    return true;
}

// Appends whole frames until `limit`; false once the limit is reached. The
// output keeps the stream's first layout when a later frame changes it: a
// mono frame in a stereo stream fills both sides, a stereo frame in a mono
// stream gives its first channel, so left and right always stay in step.
bool append_frames(const float* samples, size_t frames, int channels, uint64_t limit, DecodedAudio& out) {
    const bool stereo = out.channels >= 2;
    const size_t have = out.left.size();
    const size_t count = have >= limit ? 0 : size_t(std::min<uint64_t>(frames, limit - have));
    const size_t second = channels >= 2 ? 1 : 0;
    out.left.resize(have + count);
    float* left = out.left.data() + have;
    if (stereo) {
        out.right.resize(have + count);
        float* right = out.right.data() + have;
        for (size_t i = 0; i < count; ++i) left[i] = samples[i * channels], right[i] = samples[i * channels + second];
    } else {
        for (size_t i = 0; i < count; ++i) left[i] = samples[i * channels];
    }
    return out.left.size() < limit;
}

}  // namespace

bool mp3_decode_float(const std::string& path, const std::function<uint64_t(double rate)>& max_frames,
                      DecodedAudio& out, std::string& error) {
    if (!library_ready()) return error = NO_DECODER, false;
    int err = MPG123_OK;
    Handle h(mpg123_new(nullptr, &err));
    if (!h) return error = NO_DECODER, false;
    // Tags are never read: skipping ID3v2 unparsed keeps a tag that claims
    // megabytes from making the decoder allocate them.
    mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0);
    if (!ask_for_float(h.get())) return error = NO_STREAM, false;
    if (mpg123_open(h.get(), path.c_str()) != MPG123_OK) return error = CANNOT_OPEN, false;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_FLOAT_32)
        return error = NO_STREAM, false;
    if (rate == 0 || channels == 0) return error = NO_FORMAT, false;
    out.rate = static_cast<double>(rate);
    out.channels = static_cast<uint32_t>(channels);
    const uint64_t limit = max_frames(out.rate);
    const off_t estimate = mpg123_length(h.get());
    if (estimate > 0) {
        const uint64_t expected = std::min<uint64_t>(limit, static_cast<uint64_t>(estimate));
        out.left.reserve(expected);
        if (channels >= 2) out.right.reserve(expected);
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[BUFFER_BYTES]);
    bool more = limit > 0;
    while (more) {
        size_t done = 0;
        const int rc = mpg123_read(h.get(), buffer.get(), BUFFER_BYTES, &done);
        const size_t frames = done / (static_cast<size_t>(channels) * sizeof(float));
        more = append_frames(reinterpret_cast<const float*>(buffer.get()), frames, channels, limit, out);
        if (rc == MPG123_NEW_FORMAT) {
            if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || channels == 0) break;
        } else if (rc != MPG123_OK) {
            break;
        }
    }
    if (out.left.empty()) return error = NO_AUDIO, false;
    return true;
}
