// FL strings: the constant records the plug-in builds, the text conversions,
// the probed reading of a .flp path, and the engine's own string routines.
#include <gtest/gtest.h>

#include <cstring>

#include "devhost/engine/engine_image.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"
#include "engine_test_support.h"

namespace {

// Copies the bytes out, so the read needs no alignment and breaks no aliasing rule.
uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(FlString, ConstantRecordLayout) {
    // The texts include an empty one, which still has its header and NUL, and one with a character
    // outside the basic plane, which takes two UTF-16 units.
    for (const std::u16string& text : {std::u16string(), std::u16string(u"a"), std::u16string(u"/tmp/PlivetFL/x.pyscript"),
                                       std::u16string(u"Kl\u00e4nge \U0001F3B5.wav")}) {
        FlConstString s(text);
        const uint8_t* r = s.record();
        // A header of 16 bytes, two bytes for each unit and two for the NUL: "a" takes 16 + 2 + 2
        // = 20.
        EXPECT_EQ(s.record_bytes(), 16 + 2 * text.size() + 2);
        EXPECT_EQ(u32_at(r), 0u);
        EXPECT_EQ(u32_at(r + 4), 0x000204B0u);
        EXPECT_EQ(u32_at(r + 8), 0xFFFFFFFFu);
        // The length counts UTF-16 units, not characters or bytes, and leaves out the NUL.
        EXPECT_EQ(u32_at(r + 12), text.size());
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(s.text()), r + 16);
        EXPECT_EQ(std::u16string(s.text(), text.size()), text);
        EXPECT_EQ(s.text()[text.size()], 0);
        EXPECT_EQ(fl_string_length(s.text()), text.size());
    }
}

TEST(FlString, Utf8AndUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        bool round_trip;
    };
    // Bad input is replaced by U+FFFD and the conversion goes on, so "z" survives after the bad
    // byte. The number of marks depends on the fault: two for the overlong pair, one for the
    // three-byte surrogate. Such cases can't be turned back into the original bytes.
    const Case cases[] = {
        {"", u"", true},
        {"C:\\Songs\\a.flp", u"C:\\Songs\\a.flp", true},
        {"Kl\xc3\xa4nge", u"Kl\u00e4nge", true},
        {"\xe2\x82\xac", u"\u20ac", true},
        {"\xf0\x9f\x8e\xb5", u"\U0001F3B5", true},
        {"a\xffz", u"a\ufffdz", false},          // not a lead byte
        {"\xc3", u"\ufffd", false},               // cut short
        {"\xc0\xaf", u"\ufffd\ufffd", false},     // overlong
        {"\xed\xa0\x80", u"\ufffd", false},       // a surrogate written as UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        if (c.round_trip) {
            EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
        }
    }
    // Half a surrogate pair has no UTF-8 form and becomes the three bytes of U+FFFD.
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

// A variable that leads through a holder to a string record built here.
struct FlpChain {
    // 64-bit elements keep the record aligned to 8 bytes.
    std::vector<uint64_t> record;
    uintptr_t holder = 0;  // FL's variable that holds the string
    uintptr_t slot = 0;    // what the variable given to the check holds
    uintptr_t variable = 0;

    // The size is rounded up to whole words with one to spare: "b.flp" needs 28 bytes and gets 5
    // words, or 40. The fields then hold addresses of this object's own members, so an instance
    // must not be copied or moved.
    FlpChain(const std::u16string& text, uint32_t length_field, char16_t after) : record((16 + 2 * text.size() + 2 + 7) / 8 + 1) {
        char16_t* chars = fl_string_lay_out(record.data(), text.data(), text.size(), 1);
        // The length field is the last four bytes before the text. It is overwritten after the
        // layout, so that it can disagree with the real text.
        std::memcpy(reinterpret_cast<uint8_t*>(chars) - 4, &length_field, 4);
        chars[text.size()] = after;
        holder = reinterpret_cast<uintptr_t>(chars);
        slot = reinterpret_cast<uintptr_t>(&holder);
        variable = reinterpret_cast<uintptr_t>(&slot);
    }
    uintptr_t text() const { return holder; }
};

TEST(FlString, FlpPathChecks) {
    struct Case {
        std::u16string text;
        int length_delta;  // the length field against the real length
        char16_t after;
        bool accepted;
    };
    // A path is accepted with 5 to 1024 units, an ending of ".flp" in either case and a NUL right
    // after the stated length. With a delta of -1, the length 11 ends the text at ".fl" and finds
    // "p" where the NUL should be.
    const Case cases[] = {
        {u"/songs/a.flp", 0, 0, true},
        {u"/songs/A.FLP", 0, 0, true},
        {u"b.flp", 0, 0, true},                  // 5 characters, the least
        {u".flp", 0, 0, false},                  // 4
        {u"/songs/a.flpx", 0, 0, false},
        {u"/songs/a.zip", 0, 0, false},
        {u"/songs/a.flp", 0, u'x', false},       // no NUL after the length
        {u"/songs/a.flp", -1, 0, false},         // the length misses the last character
        {std::u16string(1020, u'a') + u".flp", 0, 0, true},   // 1024
        {std::u16string(1021, u'a') + u".flp", 0, 0, false},  // 1025
    };
    for (const Case& c : cases) {
        FlpChain chain(c.text, static_cast<uint32_t>(static_cast<int>(c.text.size()) + c.length_delta), c.after);
        const char16_t* got = fl_string_flp_path(chain.variable);
        EXPECT_EQ(got != nullptr, c.accepted) << utf16_to_utf8(c.text).substr(0, 40);
        if (c.accepted) {
            // The result points into the string itself and is no copy, so it is good only as long
            // as that string lives.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(got), chain.text());
        }
    }
}

TEST(FlString, FlpPathProbesEveryStep) {
    EXPECT_EQ(fl_string_flp_path(0), nullptr);
    uintptr_t null_holder = 0;
    EXPECT_EQ(fl_string_flp_path(reinterpret_cast<uintptr_t>(&null_holder)), nullptr);
    uintptr_t low = 0x1000;  // below user space
    uintptr_t holder = reinterpret_cast<uintptr_t>(&low);
    EXPECT_EQ(fl_string_flp_path(reinterpret_cast<uintptr_t>(&holder)), nullptr);
    FlpChain chain(u"/songs/a.flp", 12, 0);
    // With one level missing, the text's address is taken for the holder's, and its first four
    // characters are then read as a pointer.
    EXPECT_EQ(fl_string_flp_path(reinterpret_cast<uintptr_t>(&chain.holder)), nullptr);  // one level short

    // A length that runs past the readable page.
    auto* pages = static_cast<uint8_t*>(::mmap(nullptr, 2 * TEST_PAGE, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(pages + TEST_PAGE, TEST_PAGE, PROT_NONE);
    // The readable regions are remembered, so the new protection isn't seen until they are read
    // again. The same holds after the pages are unmapped below.
    refresh_memory_regions();
    const std::u16string name = u"x.flp";
    // The record ends with the last readable byte, so any read past its NUL would touch the closed
    // page.
    uint8_t* record = pages + TEST_PAGE - fl_string_record_bytes(name.size());
    char16_t* text = fl_string_lay_out(record, name.data(), name.size(), 1);
    uintptr_t text_holder = reinterpret_cast<uintptr_t>(text);
    uintptr_t slot = reinterpret_cast<uintptr_t>(&text_holder);
    uintptr_t variable = reinterpret_cast<uintptr_t>(&slot);
    // The true length must be accepted first, so the later refusal can only come from the changed
    // length.
    EXPECT_NE(fl_string_flp_path(variable), nullptr);
    // The text starts 12 bytes before the end of the page; 40 units would take 80 bytes and run
    // into the closed one.
    uint32_t too_long = 40;
    std::memcpy(record + 12, &too_long, 4);
    EXPECT_EQ(fl_string_flp_path(variable), nullptr);
    ::munmap(pages, 2 * TEST_PAGE);
    refresh_memory_regions();
}

using StringFn = void(FL_CALL*)(char16_t**, const void*);
using ClearFn = void(FL_CALL*)(char16_t**);

TEST(FlString, EngineRoutinesMakeAndFreeRealStrings) {
    std::string error;
    ASSERT_TRUE(build_engine_image(EngineImageOptions{}, error)) << error;
    auto from_text = reinterpret_cast<StringFn>(engine_image_address("fl.string_from_text"));
    auto assign = reinterpret_cast<StringFn>(engine_image_address("fl.string_assign"));
    auto clear = reinterpret_cast<ClearFn>(engine_image_address("fl.string_clear"));
    // The count covers strings made elsewhere in the process too, so the checks compare against
    // this starting value.
    long before = engine_fl_strings_alive();
    char16_t* s = nullptr;
    // This routine takes UTF-8, while the assignment below takes UTF-16. The "ä" is two bytes here
    // but one unit in the result, hence a length of 15 and not 16.
    from_text(&s, "/tmp/Kl\xc3\xa4nge.wav");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), u"/tmp/Kl\u00e4nge.wav");
    EXPECT_EQ(fl_string_length(s), 15u);
    EXPECT_EQ(engine_fl_strings_alive(), before + 1);
    assign(&s, u"AudioTrack.fst");  // replaces and frees the first
    EXPECT_EQ(std::u16string(s), u"AudioTrack.fst");
    // An unchanged count proves that the first string was freed when the second was made; a leak
    // would show as before + 2.
    EXPECT_EQ(engine_fl_strings_alive(), before + 1);
    clear(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(engine_fl_strings_alive(), before);
    FlConstString constant(u"c.flp");
    // The cast is there because the routine takes a pointer it can change. It works on this local
    // variable, and the record still belongs to the FlConstString.
    char16_t* c = const_cast<char16_t*>(constant.text());
    clear(&c);  // a constant string is never freed
    EXPECT_EQ(engine_fl_strings_alive(), before);
}

}  // namespace
