/*
 * Checks the extension bundle reader from three sides: which entry paths it accepts, how it splits
 * bytes into entries, and whether a signature from a foreign key is refused. Bundles are built in
 * memory with write_bundle, then cut, extended or given a false entry count to make the malformed
 * cases. A refusal must leave a precise error text and empty output.
 */
#include <gtest/gtest.h>

#include "plugins/extension_bundle.h"
#include "tests/support/bundle_signing.h"
#include "tests/support/bundle_writer.h"

namespace {

struct PathCase {
    std::string path;
    bool safe;
};

TEST(BundlePath, RuleTable) {
    // The length limit is pinned from both sides: 200 characters pass and 201 fail. Device names
    // are refused in either letter case and in any folder part, as in sub/LPT9.log and PRN/x.
    const PathCase cases[] = {
        {"data/rules.json", true},
        {"My Folder/file-1_a.txt", true},
        {"manifest.json", true},
        {std::string(200, 'a'), true},
        {"COM0.txt", true},      // only 1 to 9 are devices
        {"CONSOLE.txt", true},
        {"x.con", true},         // the device part is the name before the first dot
        {"../x", false},
        {"a//b", false},
        {".hidden/x", false},
        {"/abs", false},
        {"a/", false},
        {"a\\b", false},
        {"C:x", false},
        {std::string(201, 'a'), false},
        {"", false},
        {"caf\xc3\xa9.txt", false},
        {"a/./b", false},
        {"tab\there", false},
        // Names that Windows would resolve to something else.
        {"CON", false},
        {"con.txt", false},
        {"sub/LPT9.log", false},
        {"Com1", false},
        {"aux.tar.gz", false},
        {"nul .txt", false},
        {"PRN/x", false},
        {"name.", false},
        {"name ", false},
        {"dir /file", false},
    };
    // The quotes in the message make a trailing space visible when a case fails.
    for (const PathCase& c : cases)
        EXPECT_EQ(is_safe_bundle_path(c.path), c.safe) << "path '" << c.path << "'";
}

TEST(BundleRead, KeepsEntriesInOrderWithTheirBytes) {
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    std::string binary("\0\x01\xff", 3);
    std::string bytes = write_bundle({{"manifest.json", "{}"}, {"data/x.bin", binary}, {"empty", ""}});
    std::vector<BundleEntry> entries;
    std::string error;
    ASSERT_TRUE(read_extension_bundle(bytes, entries, error)) << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "manifest.json");
    EXPECT_EQ(entries[1].data, binary);
    EXPECT_EQ(entries[2].path, "empty");
    EXPECT_EQ(entries[2].data, "");

    // The vector still holds the three entries read above, so this also shows that a successful
    // read replaces old content.
    ASSERT_TRUE(read_extension_bundle(write_bundle({}), entries, error));
    EXPECT_TRUE(entries.empty());
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    std::string error;
};

TEST(BundleRead, RefusesMalformedBytes) {
    // Offsets used by the cuts below: a 12-byte header, then per entry a two-byte path length, the
    // path, a four-byte data length and the data. For "a.txt" the data length therefore starts at
    // 12 + 2 + 5 = 19.
    std::string good = write_bundle({{"a.txt", "hello"}, {"b.txt", "world"}});
    const std::string not_bundle = "not a PlivetFL extension bundle";
    const std::string malformed = "truncated or malformed bundle";
    const MalformedCase cases[] = {
        {"empty file", "", not_bundle},
        {"11 bytes", good.substr(0, 11), not_bundle},
        {"wrong magic", "PFLX2" + good.substr(5), not_bundle},
        {"one byte appended", good + "x", malformed},
        {"last byte missing", good.substr(0, good.size() - 1), malformed},
        {"count above entries", write_bundle({{"a.txt", "x"}}, 2), malformed},
        {"count below entries", write_bundle({{"a.txt", "x"}, {"b.txt", "y"}}, 1), malformed},
        {"path length past the end", good.substr(0, 12) + std::string("\xff\x00", 2) + "a.txt", malformed},
        {"data length past the end",
         write_bundle({{"a.txt", "x"}}).substr(0, 19) + std::string("\xff\xff\xff\x7f", 4) + "x",
         malformed},
        {"unsafe path", write_bundle({{"ok.txt", "x"}, {"../evil", "y"}}), "unsafe path in bundle: ../evil"},
        // Windows folds case: the second would overwrite the first on install.
        {"same path in another case", write_bundle({{"Data/a.txt", "x"}, {"data/A.TXT", "y"}}),
         "unsafe path in bundle: data/A.TXT"},
        {"same path twice", write_bundle({{"a.txt", "x"}, {"a.txt", "y"}}), "unsafe path in bundle: a.txt"},
    };
    for (const MalformedCase& c : cases) {
        // Starts with a leftover entry so that a refusal has to clear it. The unsafe path case
        // also has a good entry before the bad one, and that must not remain either.
        std::vector<BundleEntry> entries{{"stale", "stale"}};
        std::string error;
        EXPECT_FALSE(read_extension_bundle(c.bytes, entries, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(entries.empty()) << c.name;
    }
}

// This build's key (none in the product build) never matches a key made here.
TEST(BundleVerify, RefusesABundleSignedWithAnyOtherKey) {
    std::string bundle = write_bundle({{"manifest.json", "{\"id\": \"x\"}"}});
    // The signature is made over these very bundle bytes, so the key is what the refusal turns on.
    TestKey key = fresh_p256_key();
    std::string manifest, error;
    EXPECT_FALSE(verify_extension_bundle(bundle, sign_raw(bundle, key.get()), manifest, error));
    EXPECT_EQ(error, "signature check failed: not an official PlivetFL extension");
    // The manifest is not handed out when verification fails, although the bundle contains one.
    EXPECT_EQ(manifest, "");
}

}  // namespace
