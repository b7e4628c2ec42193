// Modules, exports and the address space of the Windows back-end: the
// system's own modules, the host's simulated engine image in the module list,
// and VirtualQuery's states and protections over the image's sections.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "devhost/engine/engine_image.h"
#include "platform/exports.h"
#include "platform/memory.h"
#include "platform/modules.h"

namespace {

// Gives the image one labelled run of bytes in each of three sections. The tests look the labels
// up again through engine_image_address, so they get addresses known to lie in code, read-only
// data and writable data without fixing any number.
void place_sections(ImageBuilder& b) {
    place(b, IMAGE_CODE, "m.code", "C3");
    place(b, IMAGE_RDATA, "m.rdata", "01 02 03 04");
    place(b, IMAGE_DATA, "m.data", "05 06 07 08");
}

struct Win32Modules : ::testing::Test {
    // Runs once before the first test of the fixture, so the tests share one image and none of
    // them may alter it in a way the others would notice.
    static void SetUpTestSuite() {
        EngineImageOptions options;
        options.extra = place_sections;
        options.version = 25;
        std::string error;
        ASSERT_TRUE(build_engine_image(options, error)) << error;
    }
};

// The lambda takes an unsigned char because std::tolower is defined only for values of that range
// and EOF; a negative plain char, from a byte above 0x7F, would be outside it.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST_F(Win32Modules, SystemModulesAndTheHostsImageByAnyCase) {
    ModuleInfo kernel;
    ASSERT_TRUE(find_module("KERNEL32.dll", kernel));
    EXPECT_EQ(lower(kernel.name), "kernel32.dll");
    EXPECT_EQ(kernel.base, reinterpret_cast<uintptr_t>(GetModuleHandleW(L"kernel32.dll")));
    EXPECT_GT(kernel.size, 0u);
    EXPECT_TRUE(kernel.has_file_version) << "the system's DLLs carry a version resource";
    ModuleInfo engine;
    ASSERT_TRUE(find_module("flengine_x64.DLL", engine));
    EXPECT_EQ(engine.name, "FLEngine_x64.dll");
    EXPECT_EQ(engine.base, engine_image_base());
    // The upper 16 bits hold the major version, so the 25 set in SetUpTestSuite comes back as
    // 0x00190000.
    EXPECT_EQ(engine.file_version_ms, 25u << 16);
    ModuleInfo at;
    ASSERT_TRUE(module_at_address(engine_image_address("m.data"), at));
    EXPECT_EQ(at.name, "FLEngine_x64.dll");
    ASSERT_TRUE(module_at_address(reinterpret_cast<uintptr_t>(&GetProcAddress), at));
    // Only the first six letters are compared, since the function's code may lie in kernel32.dll
    // or in kernelbase.dll.
    EXPECT_EQ(lower(at.name).substr(0, 6), "kernel") << at.name;
    EXPECT_FALSE(find_module("no-such-module.dll", at));
    ModuleInfo program;
    ASSERT_TRUE(main_program_module(program));
    EXPECT_EQ(lower(program.name), "plivetfl_tests.exe");
    std::vector<std::string> paths = list_module_paths();
    ASSERT_FALSE(paths.empty());
    // The program's name is 18 characters long, so this cuts the folder off. Lowering keeps the
    // length, so the size of the unlowered path serves.
    EXPECT_EQ(lower(paths.front()).substr(paths.front().size() - 18), "plivetfl_tests.exe") << "the program first";
    EXPECT_EQ(paths.back(), engine.path) << "then the modules the host placed itself";
}

TEST_F(Win32Modules, ExportsAreFoundInLoadOrderAndNamedByTheirHolder) {
    std::string holder;
    void* address = find_export("GetTickCount", &holder);
    EXPECT_EQ(address, reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
    EXPECT_NE(lower(holder).find("kernel"), std::string::npos) << holder;
    EXPECT_NE(find_export("plivetfl_host_modules"), nullptr) << "the program's own export";
    EXPECT_EQ(find_export("PyGILState_Ensure"), nullptr) << "no Python in this process";
    EXPECT_EQ(lower(own_module_path()).substr(own_module_path().size() - 18), "plivetfl_tests.exe");
}

TEST_F(Win32Modules, RegionsHaveTheSystemsStatesAndProtections) {
    struct Case {
        const char* label;
        uint32_t protect;
    } cases[] = {
        {"m.code", REGION_PROTECT_EXECUTE_READ},
        {"m.rdata", REGION_PROTECT_READONLY},
        {"m.data", REGION_PROTECT_READWRITE},
    };
    // Each address may lie anywhere inside its region, so the base is not compared for equality;
    // the half-open range check asks only that the region returned really holds the address.
    for (const Case& c : cases) {
        MemoryRegion r;
        uintptr_t address = engine_image_address(c.label);
        ASSERT_TRUE(query_memory_region(address, r)) << c.label;
        EXPECT_EQ(r.state, REGION_STATE_COMMIT) << c.label;
        EXPECT_EQ(r.protect, c.protect) << c.label;
        EXPECT_TRUE(address >= r.base && address < r.base + r.size) << c.label;
    }
    // Address space reserved without committing any of it, which gives the second of the three
    // states.
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    MemoryRegion r;
    // The query starts 100 bytes in, so it also shows that the address need not be on a page
    // boundary.
    ASSERT_TRUE(query_memory_region(reinterpret_cast<uintptr_t>(reserved) + 100, r));
    EXPECT_EQ(r.state, REGION_STATE_RESERVE);
    EXPECT_EQ(r.protect, REGION_PROTECT_NOACCESS);
    // MEM_RELEASE demands a size of 0 and the base address of the reservation.
    VirtualFree(reserved, 0, MEM_RELEASE);
    // The pointer serves only as a number from here on. A free region is still a successful
    // answer, unlike the address below, for which the query itself fails.
    ASSERT_TRUE(query_memory_region(reinterpret_cast<uintptr_t>(reserved), r));
    EXPECT_EQ(r.state, REGION_STATE_FREE);
    EXPECT_FALSE(query_memory_region(uintptr_t(1) << 62, r)) << "beyond the user's address space";
}

}  // namespace
