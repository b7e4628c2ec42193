// The in-memory COM stream, called through its table as FL's wrappers call it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/memory_stream.h"

namespace {

// Holds one reference to a new stream and gives it back when the test ends. The helpers expect
// every call to succeed, so a test that wants a failure calls through the table itself.
struct Stream {
    ComStream* s = nullptr;
    Stream() { EXPECT_TRUE(create_memory_stream(s)); }
    ~Stream() {
        if (s) s->table->Release(s);
    }
    uint32_t write(const std::string& bytes) {
        // No write in these tests expects 99 bytes, so a Write that succeeds without setting its
        // count is noticed.
        uint32_t n = 99;
        EXPECT_EQ(s->table->Write(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &n), COM_S_OK);
        return n;
    }
    std::string read(uint32_t want) {
        // The buffer has the full wanted size and is then cut to the reported count, so a short
        // read returns just the bytes that were delivered.
        std::string out(want, '\0');
        uint32_t n = 99;
        EXPECT_EQ(s->table->Read(s, out.data(), want, &n), COM_S_OK);
        out.resize(n);
        return out;
    }
    uint64_t seek(int64_t move, uint32_t origin) {
        uint64_t at = 99;
        EXPECT_EQ(s->table->Seek(s, move, origin, &at), COM_S_OK);
        return at;
    }
    uint64_t size() {
        ComStreamStat st;
        // Filled with junk first: the null name, the type and the size can only be right if Stat
        // writes them.
        std::memset(&st, 0xAB, sizeof st);
        EXPECT_EQ(s->table->Stat(s, &st, COM_STATFLAG_NONAME), COM_S_OK);
        EXPECT_EQ(st.name, nullptr);
        EXPECT_EQ(st.type, COM_STGTY_STREAM);
        return st.size;
    }
};

TEST(MemoryStream, ReadsWritesSeeksAndStat) {
    Stream t;
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.read(16), "");  // empty: a short read of nothing, not an error
    EXPECT_EQ(t.write("hello world"), 11u);
    EXPECT_EQ(t.size(), 11u);
    EXPECT_EQ(t.read(4), "");   // the position stands at the end
    EXPECT_EQ(t.seek(0, COM_SEEK_SET), 0u);
    EXPECT_EQ(t.read(5), "hello");
    EXPECT_EQ(t.seek(1, COM_SEEK_CUR), 6u);
    EXPECT_EQ(t.read(100), "world");  // short read at the end
    // Five back from the end at 11 is 6, the start of "world"; the six bytes written there end at
    // 12.
    EXPECT_EQ(t.seek(-5, COM_SEEK_END), 6u);
    EXPECT_EQ(t.write("there!"), 6u);  // overwrites and grows
    EXPECT_EQ(t.size(), 12u);
    EXPECT_EQ(t.seek(14, COM_SEEK_SET), 14u);  // past the end: a write fills the gap with zeros
    EXPECT_EQ(t.write("x"), 1u);
    t.seek(0, COM_SEEK_SET);
    // The length is given because the literal holds zeros: 12 bytes of text, the gap at 12 and 13,
    // and the x at 14.
    EXPECT_EQ(t.read(100), std::string("hello there!\0\0x", 15));
    uint64_t at = 0;
    EXPECT_EQ(t.s->table->Seek(t.s, -1, COM_SEEK_SET, &at), COM_STG_E_INVALIDFUNCTION);
    EXPECT_EQ(t.s->table->Seek(t.s, 0, 7, &at), COM_STG_E_INVALIDFUNCTION);
}

TEST(MemoryStream, GrowsOverManyWritesAndCountsReferences) {
    Stream t;
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 1 to 97 and letters from a to z, so a piece lost or misplaced while the
        // stream grows changes the text.
        std::string piece(1 + i % 97, static_cast<char>('a' + i % 26));
        EXPECT_EQ(t.write(piece), piece.size());
        all += piece;
    }
    EXPECT_EQ(t.size(), all.size());
    t.seek(0, COM_SEEK_SET);
    EXPECT_EQ(t.read(static_cast<uint32_t>(all.size()) + 10), all);

    const uint8_t IID_ISTREAM[16] = {0x0C, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    // Differs from the known id in its first byte alone. The refusal must also clear the pointer,
    // which still holds the stream from the call before.
    const uint8_t OTHER[16] = {0x0D, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    void* same = nullptr;
    EXPECT_EQ(t.s->table->QueryInterface(t.s, IID_ISTREAM, &same), COM_S_OK);
    EXPECT_EQ(same, t.s);
    EXPECT_EQ(t.s->table->QueryInterface(t.s, OTHER, &same), COM_E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);
    // Three references: the one from creation, the one added by the successful query, and this
    // one. The refused query added none.
    EXPECT_EQ(t.s->table->AddRef(t.s), 3u);
    EXPECT_EQ(t.s->table->Release(t.s), 2u);
    EXPECT_EQ(t.s->table->Release(t.s), 1u);  // the test's own reference remains
}

TEST(MemoryStream, AWriteBeyondMemoryKeepsWhatFitsAndFails) {
    Stream t;
    set_memory_stream_limit(8);
    uint32_t n = 0;
    // Of ten bytes eight fit, and the count reports them although the call fails, so a caller
    // knows where to go on.
    EXPECT_EQ(t.s->table->Write(t.s, "0123456789", 10, &n), COM_E_OUTOFMEMORY);
    set_memory_stream_limit(0);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(t.size(), 8u);
    EXPECT_EQ(t.write("89"), 2u);
}

}  // namespace
