// MP3 through Media Foundation's source reader, asked for 32-bit float PCM.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/mp3.h"
#include "platform/mp3_decoding.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/wide_text.h"

namespace {


// Started once for the process and left running: stopping it under a host
// that uses Media Foundation itself would pull the ground from under it.
bool media_foundation_ready() {
    // Threads that arrive during the first start wait in call_once until `ok` is set. A failed
    // start is remembered too and not tried again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE)); });
    return ok;
}

// COM on this thread for the time of one decode, when nobody started it yet.
struct ComScope {
    bool started = false;
    // S_FALSE (already started in this mode) counts as success and needs its own CoUninitialize.
    // RPC_E_CHANGED_MODE is a failure: the thread keeps the apartment it has, and the destructor
    // must leave it alone.
    ComScope() { started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    ~ComScope() {
        if (started) CoUninitialize();
    }
};

// Names just the major type and the subtype; the reader completes the rest from the file, which is
// why the caller reads rate and channels back afterwards.
bool ask_for_float(IMFSourceReader* reader) {
    ComPtr<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.out()))) return false;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    DWORD stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    // All streams are switched off before the audio stream is switched on, so the reader delivers
    // nothing else.
    reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    reader->SetStreamSelection(stream, TRUE);
    return SUCCEEDED(reader->SetCurrentMediaType(stream, nullptr, type.p));
}


// Appends one sample's audio; false once the limit is reached.
bool take_sample(IMFSample* sample, uint32_t channels, uint64_t limit, DecodedAudio& out) {
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.out()))) return false;
    BYTE* data = nullptr;
    DWORD bytes = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &bytes))) return false;
    // A frame is one float for each channel: 4608 bytes of stereo make 4608 / (2 * 4) = 576
    // frames. The caller has ruled out zero channels. `data` is valid only until Unlock, so the
    // frames are appended first.
    bool more = append_decoded_frames(reinterpret_cast<const float*>(data), bytes / (channels * sizeof(float)), channels,
                              limit, out);
    buffer->Unlock();
    return more;
}

}  // namespace

bool mp3_decode_float(const std::string& path, const std::function<uint64_t(double rate)>& max_frames,
                      DecodedAudio& out, std::string& error) {
    // Declared before the COM pointers so that it is destroyed after them: they must release their
    // objects while COM is still running on this thread.
    ComScope com;
    if (!media_foundation_ready()) return error = MP3_NO_DECODER, false;
    ComPtr<IMFSourceReader> reader;
    if (FAILED(MFCreateSourceReaderFromURL(wide_of(path).c_str(), nullptr, reader.out())))
        return error = MP3_CANNOT_OPEN, false;
    if (!ask_for_float(reader.p)) return error = MP3_NO_STREAM, false;
    ComPtr<IMFMediaType> format;
    const DWORD stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    UINT32 rate = 0, channels = 0;
    if (FAILED(reader->GetCurrentMediaType(stream, format.out())) ||
        FAILED(format->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
        FAILED(format->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)))
        return error = MP3_NO_STREAM, false;
    if (rate == 0 || channels == 0) return error = MP3_NO_FORMAT, false;
    out.rate = rate;
    out.channels = channels;
    // The limit is asked for once, when the rate is known, since the caller may work it out from a
    // duration. A limit of 0 skips the loop.
    const uint64_t limit = max_frames(out.rate);
    bool more = limit > 0;
    while (more) {
        DWORD flags = 0;
        ComPtr<IMFSample> sample;
        // A failed read ends the loop but keeps the audio decoded so far; the decode fails only if
        // `out.left` is still empty.
        if (FAILED(reader->ReadSample(stream, 0, nullptr, &flags, nullptr, sample.out()))) break;
        if (flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_ERROR)) break;
        // A read can succeed without a sample, for example at a gap in the stream; the loop then
        // simply reads on.
        if (sample) more = take_sample(sample.p, channels, limit, out);
    }
    if (out.left.empty()) return error = MP3_NO_AUDIO, false;
    return true;
}
