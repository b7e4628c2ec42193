// Scanning and probing on small synthetic images: pages with chosen
// protections registered as FL's engine.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_scan.h"
#include "engine_test_support.h"

namespace {

// Writes byte patterns, address computations, wide texts and pointer tables into mapped pages,
// then checks which addresses the scanners and probes report. Content goes in while the pages are
// still writable; img.protect() then sets the requested protections and refreshes the list of
// memory regions the scans work from. Expected results are written as offsets through img.at, with
// 0 meaning that nothing was found.
constexpr int RW = PROT_READ | PROT_WRITE;
constexpr int RO = PROT_READ;
constexpr int NONE = PROT_NONE;

// A pattern element of -1 matches whatever byte is there; put_abcd writes 0x00 in that place. The
// elements are wider than a byte so that -1 stays distinct from 0xFF.
const int16_t ABCD[] = {0xAB, 0xCD, -1, 0xEF};

void put(uint8_t* at, std::initializer_list<uint8_t> bytes) { std::memcpy(at, bytes.begin(), bytes.size()); }

void put_abcd(uint8_t* at) { put(at, {0xAB, 0xCD, 0x00, 0xEF}); }

// An address computation `prefix 8D 05 disp32` at `at` that targets `target`.
void put_lea(uint8_t* at, uint8_t prefix, const void* target) {
    put(at, {prefix, 0x8D, 0x05});
    // The displacement counts from the end of the seven-byte instruction. One placed at offset 109
    // that targets offset 3000 stores 3000 - 116 = 2884.
    auto disp = static_cast<int32_t>(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(at + 7));
    std::memcpy(at + 3, &disp, 4);
}

// No terminator is written; fresh anonymous pages are zero, so zeros follow the text anyway.
void put_wide(uint8_t* at, const std::u16string& text) { std::memcpy(at, text.data(), text.size() * 2); }

void put_u64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

TEST(EngineScan, TwinInNoAccessPageLeavesTheMatchUnique) {
    SyntheticEngine img({RW, NONE});
    put_abcd(img.page(0) + 100);
    put_abcd(img.page(1) + 100);
    img.protect();
    EXPECT_EQ(scan_unique(ABCD, 4), img.at(100));
    uintptr_t first = 0;
    // A limit of 0 does not stop the count at nothing: the one readable match is still counted.
    EXPECT_EQ(scan_count(ABCD, 4, first, 0), 1u);
}

TEST(EngineScan, MatchesNeverStraddleRegions) {
    SyntheticEngine img({RW, RO});
    // The pattern covers offsets 4094 to 4097 and both pages are readable, so only the boundary
    // between the two protections can rule it out.
    put_abcd(img.page(1) - 2);  // two bytes in each region
    img.protect();
    EXPECT_EQ(scan_first(ABCD, 4), 0u);
}

TEST(EngineScan, CountsFirstAllAndUnique) {
    SyntheticEngine img({RW, RW, RO});
    // One match in each page: 10 in the first, 5000 in the second, 9000 in the read-only third.
    // The full list must therefore join results across regions, lowest address first.
    for (size_t off : {10u, 5000u, 9000u}) put_abcd(img.base + off);
    img.protect();
    EXPECT_EQ(scan_unique(ABCD, 4), 0u);
    EXPECT_EQ(scan_first(ABCD, 4), img.at(10));
    uintptr_t first = 0;
    // The limit ends the count at 2 although three matches exist, and `first` still receives the
    // lowest one.
    EXPECT_EQ(scan_count(ABCD, 4, first, 2), 2u);
    EXPECT_EQ(first, img.at(10));
    EXPECT_EQ(scan_all(ABCD, 4, 10), (std::vector<uintptr_t>{img.at(10), img.at(5000), img.at(9000)}));
    EXPECT_EQ(scan_all(ABCD, 4, 2).size(), 2u);
}

TEST(EngineScan, LeadingWildcardOnlyInRangeScans) {
    SyntheticEngine img({RW});
    put_abcd(img.base + 40);
    img.protect();
    const int16_t WILD_FIRST[] = {-1, 0xCD, 0x00, 0xEF};
    // The pattern would match at 40, but a whole-image scan refuses one that starts with a
    // wildcard, and likewise an empty one.
    EXPECT_EQ(scan_first(WILD_FIRST, 4), 0u);
    EXPECT_EQ(scan_first(ABCD, 0), 0u);
    EXPECT_EQ(scan_in_range(img.at(0), 100, WILD_FIRST, 4), img.at(40));
    EXPECT_EQ(scan_in_range(img.at(0), 40, WILD_FIRST, 4), 0u);  // positions 0..39 only
    EXPECT_EQ(scan_in_range(0, 100, WILD_FIRST, 4), 0u);
    // The scanned span must be readable: this one runs off the end of the image.
    EXPECT_EQ(scan_in_range(img.at(4000), 200, ABCD, 4), 0u);
}

TEST(EngineScan, BackwardScanLimits) {
    SyntheticEngine img({RW, RW});
    put_abcd(img.base + 200);
    put_abcd(img.base + 260);
    img.protect();
    // The window starts at 300 - 100 = 200, so both matches lie inside it and the one closest
    // below 300 wins.
    EXPECT_EQ(scan_backward(img.at(300), ABCD, 4, 100), img.at(260));  // the nearest
    EXPECT_EQ(scan_backward(img.at(250), ABCD, 4, 50), img.at(200));   // exactly b bytes before
    // 250 - 49 = 201 is one byte past the match at 200, and the match at 260 lies above the
    // starting point.
    EXPECT_EQ(scan_backward(img.at(250), ABCD, 4, 49), 0u);
    EXPECT_EQ(scan_backward(40, ABCD, 4, 50), 0u);  // a < b
    EXPECT_EQ(scan_backward(0, ABCD, 4, 0), 0u);
}

TEST(EngineScan, WideRefPrefersRexWOverLowerR) {
    SyntheticEngine img({RW, RW});
    const std::u16string text = u"Save as";
    put_wide(img.page(1) + 64, text);
    put_wide(img.page(1) + 512, text);             // a second occurrence
    // Prefix 0x48 sets REX.W alone, 0x4C sets REX.R as well. The first text is referenced from 100
    // (0x4C) and 2000 (0x48), the second from 1000 (0x48) and 300 (0x4C).
    put_lea(img.base + 100, 0x4C, img.page(1) + 64);
    put_lea(img.base + 2000, 0x48, img.page(1) + 64);
    put_lea(img.base + 1000, 0x48, img.page(1) + 512);
    put_lea(img.base + 300, 0x4C, img.page(1) + 512);
    img.protect();
    // The 0x48 form at 2000 beats the lower 0x4C form at 100.
    EXPECT_EQ(scan_wide_ref(text), img.at(2000));  // references the first occurrence only
    // With all occurrences, the 0x48 references come first in address order, 1000 and 2000,
    // followed by the 0x4C ones, 100 and 300.
    EXPECT_EQ(scan_wide_refs(text),
              (std::vector<uintptr_t>{img.at(1000), img.at(2000), img.at(100), img.at(300)}));
    EXPECT_EQ(scan_wide_ref(u"absent"), 0u);
}

TEST(EngineScan, WideRefNeverReadsPastItsRegion) {
    SyntheticEngine img({RW, NONE});
    put_wide(img.base + 64, u"Tempo");
    // The three bytes end exactly at offset 4095. The text itself is present, so the scan does get
    // as far as looking for references.
    put(img.page(1) - 3, {0x48, 0x8D, 0x05});  // the displacement would lie in the no-access page
    img.protect();
    EXPECT_EQ(scan_wide_ref(u"Tempo"), 0u);
    EXPECT_TRUE(scan_wide_refs(u"Tempo").empty());
}

// A PyModuleDef at `record` named by the text at `name`, with a method table.
void put_module_def(SyntheticEngine& img, size_t record, size_t name, size_t methods, size_t method_name) {
    // In a 64-bit PyModuleDef the name pointer is at offset 40 and the method table pointer at 64.
    // The first field of a method entry points to the method's name.
    put_u64(img.base + record + 40, img.at(name));
    put_u64(img.base + record + 64, img.at(methods));
    put_u64(img.base + methods, img.at(method_name));
    std::memcpy(img.base + method_name, "count", 6);
}

TEST(EngineScan, ModuleDefMustBeTheOnlyOne) {
    SyntheticEngine img({RW, RW});
    std::memcpy(img.base + 16, "channels", 9);
    std::memcpy(img.base + 32, "channelsX", 10);  // a longer name is another module
    put_module_def(img, 1024, 16, 2048, 2100);
    // This record names "channelsX", so comparing only the first eight characters would give two
    // candidates.
    put_u64(img.base + 3000 + 40, img.at(32));
    img.protect();
    EXPECT_EQ(find_module_def("channels"), img.at(1024));
    EXPECT_EQ(find_module_def("mixer"), 0u);
}

TEST(EngineScan, TwoModuleDefsOfOneNameFindNothing) {
    SyntheticEngine img({RW, RW});
    std::memcpy(img.base + 16, "channels", 9);
    std::memcpy(img.base + 48, "channels", 9);
    put_module_def(img, 1024, 16, 2048, 2100);
    // A complete second record with its own copy of the name. Neither can be preferred, so the
    // lookup gives 0 and not the lower address.
    put_module_def(img, 4096 + 512, 48, 4096 + 1024, 4096 + 1100);
    img.protect();
    EXPECT_EQ(find_module_def("channels"), 0u);
}

TEST(EngineScan, ModuleDefWithMethodsOutsideTheImageIsNoCandidate) {
    SyntheticEngine img({RW});
    std::memcpy(img.base + 16, "channels", 9);
    put_module_def(img, 1024, 16, 2048, 2100);
    // This record lies below the good one and shares its name text, so only its method table
    // pointer can exclude it.
    put_u64(img.base + 512 + 40, img.at(16));
    put_u64(img.base + 512 + 64, 0x1000);  // not in the image
    img.protect();
    EXPECT_EQ(find_module_def("channels"), img.at(1024));
}

TEST(EngineScan, PythonInitSiteAndTheRoutineBeforeIt) {
    SyntheticEngine img({RW});
    put_wide(img.base + 3000, u"Could not initialize Python.");
    // call routine; test al, al; jne +7; lea rcx, [text]
    put(img.base + 100, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x84, 0xC0, 0x75, 0x07});
    // The call is five bytes long and its displacement counts from 105, so it reaches 105 + 295 =
    // 400. The jump at 107 skips the seven-byte lea and lands on 116.
    int32_t rel = 400 - 105;
    std::memcpy(img.base + 101, &rel, 4);
    put_lea(img.base + 109, 0x48, img.base + 3000);
    img.protect();
    uintptr_t routine = 0;
    EXPECT_EQ(find_python_init_site(&routine), img.at(109));
    EXPECT_EQ(routine, img.at(400));
    // The call's target is 400. Address 410 is 10 bytes into it, under the limit of 16; 416 is
    // exactly 16 bytes in and no longer counts.
    EXPECT_TRUE(code_calls_into(img.at(90), 20, img.at(410), 16));
    EXPECT_FALSE(code_calls_into(img.at(90), 20, img.at(416), 16));
    EXPECT_FALSE(code_calls_into(img.at(90), 10, img.at(410), 16));  // the call lies beyond the length
}

TEST(EngineScan, PointerStoredInEngine) {
    SyntheticEngine img({RW});
    put_u64(img.base + 808, 0x123456789ABCull);
    img.protect();
    EXPECT_TRUE(pointer_stored_in_engine(0x123456789ABCull));
    EXPECT_FALSE(pointer_stored_in_engine(0x123456789ABDull));
}

TEST(EngineScan, ClassNameOnlyThroughReadableSteps) {
    SyntheticEngine img({RW, NONE});
    uint8_t* name = img.base + 64;
    put(name, {7, 'T', 'P', 'l', 'a', 'y', 'e', 'r'});
    uint8_t* table = img.base + 512;
    // The path to a name: the object's first eight bytes point to its table, the pointer 136 bytes
    // before the table leads to the name, and the name starts with a length byte, 7 for "TPlayer".
    put_u64(table - 136, reinterpret_cast<uintptr_t>(name));
    put_u64(img.base + 1024, reinterpret_cast<uintptr_t>(table));  // a good object
    uint8_t* bare_table = img.base + 2048;                         // its name pointer is null
    put_u64(img.base + 1032, reinterpret_cast<uintptr_t>(bare_table));
    uint8_t* far_table = img.base + 3000;  // its name lies in the no-access page
    put_u64(far_table - 136, img.at(TEST_PAGE + 8));
    put_u64(img.base + 1040, reinterpret_cast<uintptr_t>(far_table));
    // The length byte sits at offset 4094, so only one of the 200 characters it announces is
    // readable.
    put(img.base + TEST_PAGE - 2, {200});  // a length running into the no-access page
    uint8_t* long_table = img.base + 3500;
    put_u64(long_table - 136, img.at(TEST_PAGE - 2));
    put_u64(img.base + 1048, reinterpret_cast<uintptr_t>(long_table));
    img.protect();
    struct Case {
        const char* what;
        uintptr_t object;
        const char* name;
    } cases[] = {
        {"good object", img.at(1024), "TPlayer"},
        {"null", 0, ""},
        {"no-access object", img.at(TEST_PAGE + 16), ""},
        {"null name pointer", img.at(1032), ""},
        {"name in no-access page", img.at(1040), ""},
        {"name runs past readable memory", img.at(1048), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fl_object_class_name(c.object), c.name) << c.what;
}

TEST(EngineProbes, RangesAndLimits) {
    SyntheticEngine img({RW, NONE});
    img.protect();
    EXPECT_TRUE(is_readable_range(img.at(0), TEST_PAGE));
    EXPECT_FALSE(is_readable_range(img.at(8), TEST_PAGE));  // runs into the no-access page
    EXPECT_FALSE(is_readable_range(img.at(TEST_PAGE), 1));
    EXPECT_FALSE(is_readable_range(0, 1));
    // Start plus length wraps past the top of the address space; a plain end comparison would see
    // a small end address.
    EXPECT_FALSE(is_readable_range(UINTPTR_MAX - 4, 8));
    EXPECT_FALSE(guard_readable(0x8000, 8));
    // 0x800000000000 is 2^47, the first address above the usual user half on x86-64.
    EXPECT_FALSE(is_user_readable(0x800000000000ull, 8));
    EXPECT_TRUE(is_user_readable(img.at(0), 8));
    // Compiled code is executable, while the image's pages are mapped without execute permission.
    EXPECT_TRUE(is_executable_address(reinterpret_cast<uintptr_t>(&put_abcd)));
    EXPECT_FALSE(is_executable_address(img.at(0)));
    EXPECT_FALSE(is_executable_address(0));
}

TEST(EngineScan, NothingFoundWithoutTheEngine) {
    unregister_host_module("FLEngine_x64.dll");
    EngineImage image;
    EXPECT_FALSE(engine_image(image));
    EXPECT_EQ(scan_first(ABCD, 4), 0u);
    EXPECT_EQ(scan_wide_ref(u"Tempo"), 0u);
    EXPECT_EQ(find_module_def("channels"), 0u);
}

}  // namespace
