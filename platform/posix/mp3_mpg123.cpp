/*
 * Decodes an MP3 file to float samples with mpg123, up to a number of frames the caller chooses
 * once the rate is known. mp3_decode_float opens the file, reads its format, asks max_frames and
 * then passes each buffer to append_decoded_frames until that says stop or the stream ends. An
 * error before the first sample fails the call; a later one ends the loop and keeps what was
 * decoded.
 */
#include "platform/mp3.h"
#include "platform/mp3_decoding.h"

#include <mpg123.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr size_t BUFFER_BYTES = 65536;

// Lets each early return release the handle; closing comes first because the handle is gone after
// the delete.
struct HandleCloser {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
using Handle = std::unique_ptr<mpg123_handle, HandleCloser>;

bool library_ready() {
    // The outcome is kept for the life of the process: a failed initialisation is not tried again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = mpg123_init() == MPG123_OK; });
    return ok;
}

// Float output at every rate the library knows, mono or stereo.
bool ask_for_float(mpg123_handle* h) {
    // Clears the formats mpg123 accepts by default; otherwise it could choose integer samples,
    // which the later cast to float would misread.
    if (mpg123_format_none(h) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) {
        if (mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK) return false;
    }
    return true;
}

}  // namespace

bool mp3_decode_float(const std::string& path, const std::function<uint64_t(double rate)>& max_frames,
                      DecodedAudio& out, std::string& error) {
    // The comma sets the error text and then returns false; the later failures do the same.
    if (!library_ready()) return error = MP3_NO_DECODER, false;
    int err = MPG123_OK;
    Handle h(mpg123_new(nullptr, &err));
    if (!h) return error = MP3_NO_DECODER, false;
    // Tags are never read: skipping ID3v2 unparsed keeps a tag that claims
    // megabytes from making the decoder allocate them.
    mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0);
    if (!ask_for_float(h.get())) return error = MP3_NO_STREAM, false;
    if (mpg123_open(h.get(), path.c_str()) != MPG123_OK) return error = MP3_CANNOT_OPEN, false;
    long rate = 0;
    int channels = 0, encoding = 0;
    // Finding the format means finding a first frame, so a file without MPEG audio fails here.
    if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_FLOAT_32)
        return error = MP3_NO_STREAM, false;
    if (rate == 0 || channels == 0) return error = MP3_NO_FORMAT, false;
    out.rate = static_cast<double>(rate);
    out.channels = static_cast<uint32_t>(channels);
    const uint64_t limit = max_frames(out.rate);
    // The length may be an estimate, or negative when unknown, so it only sizes the reservation.
    // The limit caps it: 1,000,000 allowed and 400,000 estimated reserves 400,000.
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
        // A full buffer holds 65536 / (2 * 4) = 8192 stereo frames or 16384 mono ones.
        const size_t frames = done / (static_cast<size_t>(channels) * sizeof(float));
        // Runs before rc is looked at, since the read that reports the end or an error can still
        // have delivered samples.
        more = append_decoded_frames(reinterpret_cast<const float*>(buffer.get()), frames, channels, limit, out);
        // The channel count may have changed, and the next division into frames needs the new one.
        if (rc == MPG123_NEW_FORMAT) {
            if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || channels == 0) break;
        } else if (rc != MPG123_OK) {
            break;
        }
    }
    if (out.left.empty()) return error = MP3_NO_AUDIO, false;
    return true;
}
