// The stream over a growing buffer: the position may pass the end (a write
// there fills the gap with zeros), reads stop at the end, and the last
// Release frees it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/memory_stream.h"

namespace {

// 4 GiB, the ceiling for every stream. The limit below starts here and can only be lowered.
constexpr uint64_t MAX_STREAM_BYTES = uint64_t(1) << 32;
std::atomic<uint64_t> stream_limit{MAX_STREAM_BYTES};

// `com` has to stay the first member: callers hold its address, and of() casts that same address
// back to the whole record. The count starts at 1 for whoever created the stream.
struct BufferStream {
    ComStream com;
    std::atomic<uint32_t> references{1};
    std::vector<uint8_t> data;
    uint64_t position = 0;
};

BufferStream* of(ComStream* s) { return reinterpret_cast<BufferStream*>(s); }

// Made and freed here in plain C++ code: the table's entries use another calling convention.
void destroy(BufferStream* s) { delete s; }

// IID_IUnknown, IID_ISequentialStream and IID_IStream as their 16 bytes.
bool known_interface(const void* iid) {
    static const uint8_t IIDS[3][16] = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
        {0x30, 0x3A, 0x73, 0x0C, 0x1C, 0x2A, 0xCE, 0x11, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D},
        {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
    };
    for (const uint8_t* known : IIDS)
        if (std::memcmp(iid, known, 16) == 0) return true;
    return false;
}

COM_CALL uint32_t add_ref(ComStream* self) { return ++of(self)->references; }

// The result comes from the decrement itself and not from a second read of the count, so just one
// caller sees 0 and frees the record.
COM_CALL uint32_t release(ComStream* self) {
    uint32_t left = --of(self)->references;
    if (left == 0) destroy(of(self));
    return left;
}

// `out` is cleared before the interface is checked, so a refused caller finds null. One pointer
// answers all three interfaces because IStream's table begins with the entries of the other two.
// Success adds a reference that the caller must release.
COM_CALL int32_t query_interface(ComStream* self, const void* iid, void** out) {
    if (!out) return COM_STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!iid || !known_interface(iid)) return COM_E_NOINTERFACE;
    add_ref(self);
    *out = self;
    return COM_S_OK;
}

// A short read is still a success, and only `done` tells. With 10 bytes held and the position at
// 8, a request for 4 copies 2 and leaves the position at 10. At or past the end it copies nothing.
COM_CALL int32_t read(ComStream* self, void* into, uint32_t bytes, uint32_t* done) {
    BufferStream* s = of(self);
    if (!into && bytes) return COM_STG_E_INVALIDPOINTER;
    uint64_t left = s->position < s->data.size() ? s->data.size() - s->position : 0;
    auto n = static_cast<uint32_t>(std::min<uint64_t>(bytes, left));
    if (n) std::memcpy(into, s->data.data() + s->position, n);
    s->position += n;
    if (done) *done = n;
    return COM_S_OK;
}

COM_CALL int32_t write(ComStream* self, const void* from, uint32_t bytes, uint32_t* done) {
    BufferStream* s = of(self);
    if (done) *done = 0;
    if (!from && bytes) return COM_STG_E_INVALIDPOINTER;
    uint64_t limit = stream_limit.load();
    // The position is compared first because the unsigned subtraction would wrap once it lies past
    // the limit. With a limit of 10 and the position at 8, a write of 4 keeps 2, reports 2 and
    // returns out of memory.
    uint64_t fits = s->position >= limit ? 0 : std::min<uint64_t>(bytes, limit - s->position);
    try {
        // Growing comes before the copy and the move of the position, so a failed allocation
        // changes neither. The resize also zeroes a gap: 4 bytes held, position 6 and a write of 3
        // give 9 bytes, with bytes 4 and 5 zero.
        if (s->position + fits > s->data.size()) s->data.resize(s->position + fits);
    } catch (const std::bad_alloc&) {
        return COM_E_OUTOFMEMORY;
    }
    if (fits) std::memcpy(s->data.data() + s->position, from, fits);
    s->position += fits;
    if (done) *done = static_cast<uint32_t>(fits);
    return fits == bytes ? COM_S_OK : COM_E_OUTOFMEMORY;
}

COM_CALL int32_t seek(ComStream* self, int64_t move, uint32_t origin, uint64_t* position) {
    BufferStream* s = of(self);
    // An unknown origin becomes -1 and is refused along with targets before the start. Seeking
    // past the end is allowed and does not grow the data.
    int64_t base = origin == COM_SEEK_SET ? 0
                   : origin == COM_SEEK_CUR ? static_cast<int64_t>(s->position)
                   : origin == COM_SEEK_END ? static_cast<int64_t>(s->data.size())
                                            : -1;
    if (base < 0 || base + move < 0) return COM_STG_E_INVALIDFUNCTION;
    s->position = static_cast<uint64_t>(base + move);
    if (position) *position = s->position;
    return COM_S_OK;
}

COM_CALL int32_t set_size(ComStream* self, uint64_t size) {
    if (size > stream_limit.load()) return COM_E_OUTOFMEMORY;
    // The position stays where it was, so after shrinking it may lie past the end.
    of(self)->data.resize(size);
    return COM_S_OK;
}

COM_CALL int32_t copy_to(ComStream*, ComStream*, uint64_t, uint64_t*, uint64_t*) { return COM_E_NOTIMPL; }
COM_CALL int32_t commit(ComStream*, uint32_t) { return COM_S_OK; }
COM_CALL int32_t revert(ComStream*) { return COM_S_OK; }
COM_CALL int32_t lock_region(ComStream*, uint64_t, uint64_t, uint32_t) { return COM_STG_E_INVALIDFUNCTION; }

COM_CALL int32_t stat(ComStream* self, ComStreamStat* out, uint32_t) {
    if (!out) return COM_STG_E_INVALIDPOINTER;
    // Fields not set below, such as the name and the times, read as null or zero whatever the
    // flags ask for.
    std::memset(out, 0, sizeof *out);
    out->type = COM_STGTY_STREAM;
    out->size = of(self)->data.size();
    return COM_S_OK;
}

COM_CALL int32_t clone(ComStream*, ComStream** out) {
    if (out) *out = nullptr;
    return COM_E_NOTIMPL;
}

// The entries are matched by position, so their order must follow ComStreamTable. lock_region
// appears twice because it also serves as UnlockRegion.
const ComStreamTable TABLE = {query_interface, add_ref, release,     read,        write,      seek, set_size,
                              copy_to,         commit,  revert,      lock_region, lock_region, stat, clone};

}  // namespace

bool create_memory_stream(ComStream*& out) {
    BufferStream* s = nullptr;
    try {
        s = new BufferStream;
    } catch (const std::bad_alloc&) {
        out = nullptr;
        return false;
    }
    s->com.table = &TABLE;
    out = &s->com;
    return true;
}

// Applies to all streams from their next write or resize; data already held is not cut.
void set_memory_stream_limit(uint64_t bytes) { stream_limit = bytes ? std::min(bytes, MAX_STREAM_BYTES) : MAX_STREAM_BYTES; }
