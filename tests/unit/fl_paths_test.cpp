// FL's folders from the engine's location and FL's registry keys, read from a
// registry file written here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "devhost/engine/module_registry.h"
#include "engine/fl_paths.h"
#include "engine/fl_session.h"
#include "engine_test_support.h"
#include "platform/registry.h"

namespace {

const std::string SHARED = "Software\\Image-Line\\Shared\\Paths";

// Points the registry functions at a file with the given text for as long as the object lives. The
// file name and the variable are shared by the whole process, so two instances must not overlap.
struct RegistryFile {
    std::string path;
    explicit RegistryFile(const std::string& text) {
        use_private_temp_folder();
        // TMPDIR is read after use_private_temp_folder has run. The process id keeps test programs
        // running side by side from overwriting each other's file.
        path = std::string(std::getenv("TMPDIR")) + "/registry-test-" + std::to_string(::getpid()) + ".reg";
        // The stream is a temporary that closes at the end of this statement, so the text is
        // complete on disk before the variable names the file.
        std::ofstream(path, std::ios::trunc) << text;
        ::setenv("PLIVETFL_REGISTRY_FILE", path.c_str(), 1);
    }
    ~RegistryFile() {
        ::unsetenv("PLIVETFL_REGISTRY_FILE");
        std::remove(path.c_str());
    }
};

TEST(FlPaths, BrowserFoldersAreCleaned) {
    struct Case {
        const char* stored;
        const char* listed;
    };
    // Quotes go wherever they stand, and so do commas and blanks at the end: "/home/u/Samples, ,
    // ," becomes "/home/u/Samples". What is left must be a full path, so "Recent" gives an empty
    // result, while the root "D:\" keeps its backslash.
    const Case cases[] = {
        {"\"C:\\Samples\\Drums\", ", "C:\\Samples\\Drums"},
        {"/home/u/Samples, , ,", "/home/u/Samples"},
        {"\"/srv/\"packs\"\"", "/srv/packs"},
        {"D:\\", "D:\\"},
        {"Recent", ""},
        {"\"Recent\", ", ""},
        {"\"\", ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_browser_folder(c.stored), c.listed) << c.stored;
}

TEST(FlPaths, RegistryValuesByKindCaseAndOrder) {
    // The sizes sit on both sides of the limits. A name of 257 characters is too long and one of
    // 256 fits; a text of 2048 characters with its slash is too long and one of 2047 fits. The
    // second key is partly in lower case, to be found by a path in another case.
    RegistryFile file(
        "REGEDIT4\n\n"
        "[HKEY_CURRENT_USER\\Software\\Image-Line\\Shared\\Paths]\n"
        "\"Install path\"=\"C:\\\\Program Files\\\\Image-Line\\\\FL Studio 2025\"\n"
        "\"Count\"=dword:00000003\n"
        "\"Templates\"=hex(2):2f,74,6d,70,00\n\n"
        "[hkey_current_user\\software\\image-line\\FL Studio 25\\Search paths]\n"
        "\"b\"=\"/second\"\n"
        "\"" + std::string(257, 'n') + "\"=\"/name too long\"\n"
        "\"a\"=\"/first\"\n"
        "\"big\"=\"/" + std::string(2047, 'd') + "\"\n"
        "\"n\"=dword:00000001\n"
        "\"blob\"=hex:01,02,\\\n  03\n"
        "\"fits\"=\"/" + std::string(2046, 'f') + "\"\n"
        "\"" + std::string(256, 'm') + "\"=\"/name fits\"\n"
        "\"x\"=hex(2):2f,65,78,70,61,6e,64,00\n");
    struct Case {
        const char* name;
        const char* value;
        std::string text;
    };
    const Case cases[] = {
        {"exact name", "Install path", "C:\\Program Files\\Image-Line\\FL Studio 2025"},
        {"name in other case", "INSTALL PATH", "C:\\Program Files\\Image-Line\\FL Studio 2025"},
        {"a DWORD is no text", "Count", ""},
        {"an expandable text", "templates", "/tmp"},
        {"missing value", "Shared data", ""},
    };
    // A value of another type and a missing value both read as empty text, so a caller can't tell
    // them apart.
    for (const Case& c : cases) EXPECT_EQ(read_registry_string(REGISTRY_CURRENT_USER, SHARED, c.value), c.text) << c.name;
    // The same path under the other root holds nothing, so the two roots are kept apart.
    EXPECT_EQ(read_registry_string(REGISTRY_LOCAL_MACHINE, SHARED, "Install path"), "");

    // File order; values too long for the buffers passed over, the rest still listed.
    EXPECT_EQ(read_registry_strings(REGISTRY_CURRENT_USER, "Software\\Image-Line\\FL Studio 25\\SEARCH PATHS"),
              (std::vector<std::string>{"/second", "/first", "/" + std::string(2046, 'f'), "/name fits", "/expand"}));
    // A missing key gives an empty list and no error.
    EXPECT_TRUE(read_registry_strings(REGISTRY_CURRENT_USER, "Software\\Image-Line\\Missing").empty());

    RegistryKey key;
    ASSERT_EQ(registry_open_key(REGISTRY_CURRENT_USER, "Software\\Image-Line\\FL Studio 25\\Search paths", key), REGISTRY_OK);
    std::string name, data;
    uint32_t type = 0;
    // The index counts values in file order, including those the list above leaves out: "b" is 0,
    // the long name 1, "a" 2, "big" 3, "n" 4 and "blob" 5. Its bytes run over a continued line and
    // come back as one value.
    EXPECT_EQ(registry_enum_value(key, 5, 257, 4096, name, type, data), REGISTRY_OK);
    EXPECT_EQ(type, REGISTRY_BINARY);
    EXPECT_EQ(data, std::string("\x01\x02\x03"));
    // The key has nine values, 0 to 8, so 9 is the first index past the end.
    EXPECT_EQ(registry_enum_value(key, 9, 257, 4096, name, type, data), REGISTRY_NO_MORE_ITEMS);
    registry_close_key(key);
}

TEST(FlPaths, FoldersFromTheEngineAndTheRegistry) {
    // The version is part of two key names, so the file is written with the number this process
    // reports; a fixed number could miss the keys that fl_paths opens.
    const std::string version = std::to_string(fl_host_version());
    RegistryFile file(
        "REGEDIT4\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Image-Line\\Shared\\Paths]\n"
        "\"Install path\"=\"/opt/machine/FL\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Image-Line\\Shared\\Paths]\n"
        "\"Shared data\"=\"/home/u/Image-Line\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Image-Line\\FL Studio " + version + "\\Search paths]\n"
        "\"0\"=\"\\\"/home/u/Samples\\\", \"\n"
        "\"1\"=\"Packs\"\n"
        "\"2\"=\"/home/u/Packs\"\n\n"
        "[HKEY_CURRENT_USER\\Software\\Image-Line\\FL Studio " + version + "\\Favorite dirs]\n"
        "\"0\"=\"/home/u/Projects, \"\n");
    // An engine left registered would supply the install folder and hide the fallback to the
    // registry.
    unregister_host_module("FLEngine_x64.dll");
    FlPaths p = fl_paths();
    EXPECT_EQ(p.install, "/opt/machine/FL");  // no engine and no user value: the machine's
    EXPECT_EQ(p.shared_data, "/home/u/Image-Line");
    // "Packs" is no full path, so cleaning empties it and the entry is dropped instead of listed
    // as a blank.
    EXPECT_EQ(p.search_paths, (std::vector<std::string>{"/home/u/Samples", "/home/u/Packs"}));
    EXPECT_EQ(p.favorites, (std::vector<std::string>{"/home/u/Projects"}));

    HostModule engine;
    engine.name = "FLEngine_x64.dll";
    engine.path = "/opt/fl/bin/FLEngine_x64.dll";
    engine.base = 0x10000;
    engine.size = 0x1000;
    register_host_module(engine);
    // The folder of the engine's module now comes before the registry value.
    EXPECT_EQ(fl_paths().install, "/opt/fl/bin");
    // The path has 318 characters: the slash, 300 letters, another slash and the 16 of the file
    // name. It is passed over as a whole and not cut, so the registry value is used again.
    engine.path = "/" + std::string(300, 'p') + "/FLEngine_x64.dll";  // longer than FL's buffer
    register_host_module(engine);
    EXPECT_EQ(fl_paths().install, "/opt/machine/FL");
    // The module list outlives the test, so the engine is taken out for those that follow.
    unregister_host_module("FLEngine_x64.dll");
}

}  // namespace
