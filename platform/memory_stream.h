// An in-memory COM stream, as CreateStreamOnHGlobal makes one with no initial
// memory and delete-on-release: FL's plugin wrappers read and write it
// through its IStream table, so the record and its table are laid out as COM
// lays them out and every entry uses Windows x64's calling convention.
#pragma once

#include <cstdint>

#if defined(_MSC_VER)
#define COM_CALL
#else
#define COM_CALL __attribute__((ms_abi))
#endif

constexpr int32_t COM_S_OK = 0;
constexpr int32_t COM_E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr int32_t COM_E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
constexpr int32_t COM_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t COM_STG_E_INVALIDFUNCTION = static_cast<int32_t>(0x80030001u);
constexpr int32_t COM_STG_E_INVALIDPOINTER = static_cast<int32_t>(0x80030009u);

constexpr uint32_t COM_SEEK_SET = 0, COM_SEEK_CUR = 1, COM_SEEK_END = 2;
constexpr uint32_t COM_STATFLAG_NONAME = 1;
constexpr uint32_t COM_STGTY_STREAM = 2;

// STATSTG.
struct ComStreamStat {
    char16_t* name;
    uint32_t type;
    uint32_t padding;
    uint64_t size;
    uint64_t modified, created, accessed;
    uint32_t mode, locks_supported;
    uint8_t clsid[16];
    uint32_t state_bits, reserved;
};
static_assert(sizeof(ComStreamStat) == 80, "STATSTG's layout");

struct ComStream;

// IStream's table: IUnknown, ISequentialStream, then IStream's own entries.
struct ComStreamTable {
    int32_t(COM_CALL* QueryInterface)(ComStream* self, const void* iid, void** out);
    uint32_t(COM_CALL* AddRef)(ComStream* self);
    uint32_t(COM_CALL* Release)(ComStream* self);
    int32_t(COM_CALL* Read)(ComStream* self, void* into, uint32_t bytes, uint32_t* read);
    int32_t(COM_CALL* Write)(ComStream* self, const void* from, uint32_t bytes, uint32_t* written);
    int32_t(COM_CALL* Seek)(ComStream* self, int64_t move, uint32_t origin, uint64_t* position);
    int32_t(COM_CALL* SetSize)(ComStream* self, uint64_t size);
    int32_t(COM_CALL* CopyTo)(ComStream* self, ComStream* to, uint64_t bytes, uint64_t* read, uint64_t* written);
    int32_t(COM_CALL* Commit)(ComStream* self, uint32_t flags);
    int32_t(COM_CALL* Revert)(ComStream* self);
    int32_t(COM_CALL* LockRegion)(ComStream* self, uint64_t offset, uint64_t bytes, uint32_t type);
    int32_t(COM_CALL* UnlockRegion)(ComStream* self, uint64_t offset, uint64_t bytes, uint32_t type);
    int32_t(COM_CALL* Stat)(ComStream* self, ComStreamStat* out, uint32_t flags);
    int32_t(COM_CALL* Clone)(ComStream* self, ComStream** out);
};

struct ComStream {
    const ComStreamTable* table;
};

// A new empty stream with one reference; false when none can be made.
bool create_memory_stream(ComStream*& out);

// Tests: the bytes a stream holds before memory runs out (a write then keeps
// what fits and fails); 0 puts back the platform's own limit.
void set_memory_stream_limit(uint64_t bytes);
