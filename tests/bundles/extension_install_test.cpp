// Verify and install with this test build's own key pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "plugins/extension_bundle.h"
#include "plugins/extension_files.h"
#include "tests/support/bundle_signing.h"
#include "tests/support/bundle_writer.h"

namespace fs = std::filesystem;

namespace {

// The tests compare the whole text for equality, so rewording the message in the verifier means
// changing it here too.
const std::string SIGNATURE_FAILED = "signature check failed: not an official PlivetFL extension";

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first because ofstream does not create them. The temporary stream
// closes at the end of the statement, so the text is on disk when the function returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a new home folder, a signing key and the extensions folder, and deletes the home
// afterwards. Tests share no installed files, so each one has to install the old version it wants
// to replace.
class ExtensionBundle : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/plivetfl-bundle-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, which is why pattern is a mutable
        // string and is copied to home only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", home.c_str(), 1);
        key = load_private_key(PLIVETFL_TEST_PRIVATE_KEY);
        // Asked for only after the variables above are set, so that a folder derived from them
        // lies inside the temporary home.
        root = extensions_folder();
    }
    void TearDown() override { fs::remove_all(home); }

    std::string sign(const std::string& bundle) { return sign_raw(bundle, key.get()); }

    // Packs and signs the files with the fixture's key, so a refusal seen through this helper
    // comes from the id or the file operations and not from a bad signature. Passing other ops
    // lets a test make a chosen step fail.
    bool install(const BundleFiles& files, const std::string& id, std::string& error,
                 const ExtensionFileOps& ops = real_extension_file_ops()) {
        std::string bundle = write_bundle(files);
        return install_extension_bundle_with(ops, bundle, sign(bundle), id, error);
    }

    fs::path home, root;
    TestKey key;
};

// V1 and V2 each hold one data file the other lacks, which tells a replaced folder from a merged
// one. extension.py has to stay second, because WriteFailureKeepsTheOldVersion fails the second
// write and expects that path in the error.
const BundleFiles V1 = {{"manifest.json", "{\"id\": \"demo\", \"version\": \"1\"}"},
                        {"extension.py", "v1"},
                        {"data/old-only.txt", "old"}};
const BundleFiles V2 = {{"manifest.json", "{\"id\": \"demo\", \"version\": \"2\"}"},
                        {"extension.py", "v2"},
                        {"data/rules.json", "[]"}};

TEST_F(ExtensionBundle, BuildCarriesTheTestKey) {
    // Checks only the length. That this key matches the private one is shown by the next test,
    // where a bundle signed with the fixture's key verifies.
    EXPECT_EQ(bundle_public_key().size(), 64u);
}

TEST_F(ExtensionBundle, VerifiedBundleGivesItsManifest) {
    std::string bundle = write_bundle(V1);
    std::string manifest, error;
    ASSERT_TRUE(verify_extension_bundle(bundle, sign(bundle), manifest, error)) << error;
    EXPECT_EQ(manifest, V1[0].second);
}

struct VerifyCase {
    const char* name;
    std::string bundle;
    std::string signature;
    std::string error;
};

// Pins the order of the checks: size, signature, format, then contents. Each case expects one
// exact error, so a check that moved ahead of another would show up as a different message.
TEST_F(ExtensionBundle, VerifyRefusalsInOrder) {
    std::string good = write_bundle(V1);
    std::string good_sig = sign(good);
    std::string tampered = good;
    // Flipping a single bit keeps the size the same, so only the signature can tell this bundle
    // from the good one.
    tampered[tampered.size() - 1] ^= 1;
    std::string appended = good + "x";
    // One byte over the limit. Its case also has a useless signature, so "bundle too large" can
    // only appear if the size is tested first.
    std::string huge(BUNDLE_MAX_BYTES + 1, '\0');
    // Used twice with the same bytes: under another bundle's signature it must fail as unsigned,
    // and under its own it must get as far as the format error.
    std::string not_bundle = "just some text that is long enough";
    std::string sub_manifest = write_bundle({{"sub/manifest.json", "{}"}});
    // The manifest is present so that the path is the only thing wrong with this bundle.
    std::string unsafe = write_bundle({{"manifest.json", "{}"}, {"a/../b", "x"}});
    TestKey other = fresh_p256_key();
    const VerifyCase cases[] = {
        {"over 32 MiB, checked before the signature", huge, "short", "bundle too large"},
        {"65-byte signature that starts with the right one", good, good_sig + "x", SIGNATURE_FAILED},
        {"63-byte signature", good, good_sig.substr(0, 63), SIGNATURE_FAILED},
        {"no signature", good, "", SIGNATURE_FAILED},
        {"one byte of the bundle changed", tampered, good_sig, SIGNATURE_FAILED},
        {"signed with another key", good, sign_raw(good, other.get()), SIGNATURE_FAILED},
        {"all-zero signature", good, std::string(64, '\0'), SIGNATURE_FAILED},
        {"unsigned junk is not parsed", not_bundle, good_sig, SIGNATURE_FAILED},
        {"signed junk", not_bundle, sign(not_bundle), "not a PlivetFL extension bundle"},
        {"signed, one byte appended", appended, sign(appended), "truncated or malformed bundle"},
        {"manifest only in a sub-folder", sub_manifest, sign(sub_manifest), "bundle has no manifest.json"},
        {"unsafe path", unsafe, sign(unsafe), "unsafe path in bundle: a/../b"},
    };
    for (const VerifyCase& c : cases) {
        std::string manifest, error;
        EXPECT_FALSE(verify_extension_bundle(c.bundle, c.signature, manifest, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(ExtensionBundle, IdRule) {
    struct IdCase {
        std::string id;
        bool ok;
    };
    // 63 and 64 letters sit on either side of the length limit. The bytes \xc3\xa9 are one
    // accented letter in UTF-8, so letters outside ASCII are refused too.
    const IdCase cases[] = {
        {std::string(63, 'a'), true}, {"My_ext-2", true},          {std::string(64, 'a'), false},
        {"", false},                  {"a.b", false},              {"a/b", false},
        {"..", false},                {"caf\xc3\xa9", false},      {"a b", false},
    };
    for (const IdCase& c : cases) {
        std::string error;
        // The same valid bundle goes in each time, so the id alone decides the result.
        bool ok = install(V1, c.id, error);
        EXPECT_EQ(ok, c.ok) << "id '" << c.id << "': " << error;
        if (c.ok) {
            EXPECT_TRUE(fs::is_regular_file(root / c.id / "manifest.json")) << c.id;
        } else {
            EXPECT_EQ(error, "bad extension id") << c.id;
        }
    }
}

TEST_F(ExtensionBundle, InstallOverAnOldVersionLeavesOnlyTheNewFolder) {
    std::string error;
    ASSERT_TRUE(install(V1, "demo", error)) << error;
    uint64_t mark = 0;
    // The returned lines are dropped; the call is there to move mark past the first install. V1
    // also has three files and would log the same text, so without this step its line could pass
    // for V2's.
    log_lines_since(mark);
    ASSERT_TRUE(install(V2, "demo", error)) << error;

    EXPECT_EQ(read_text(root / "demo" / "extension.py"), "v2");
    EXPECT_EQ(read_text(root / "demo" / "data" / "rules.json"), "[]");
    // Present only in V1; it would survive if the new files were written into the old folder.
    EXPECT_FALSE(fs::exists(root / "demo" / "data" / "old-only.txt"));
    EXPECT_FALSE(fs::exists(root / "demo.new"));
    EXPECT_FALSE(fs::exists(root / "demo.old"));
    std::vector<std::string> lines = log_lines_since(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("extension installed: demo (3 files)"), std::string::npos) << lines.back();
}

// Fails the n-th call (1-based) of one operation and passes everything else through.
ExtensionFileOps failing_ops(int fail_write, int fail_rename) {
    ExtensionFileOps real = real_extension_file_ops();
    // The counters are shared pointers because the lambdas capture by value: copies of an
    // operation still advance one count, and the const call operator can change what the pointer
    // refers to.
    auto writes = std::make_shared<int>(0);
    auto renames = std::make_shared<int>(0);
    ExtensionFileOps ops;
    ops.write_file = [=](const fs::path& p, const std::string& d) {
        // The count goes up before the comparison, and a failing call stops at && without touching
        // the disk.
        return ++*writes != fail_write && real.write_file(p, d);
    };
    ops.rename = [=](const fs::path& from, const fs::path& to) {
        if (++*renames == fail_rename) return std::make_error_code(std::errc::permission_denied);
        return real.rename(from, to);
    };
    return ops;
}

TEST_F(ExtensionBundle, WriteFailureKeepsTheOldVersion) {
    std::string error;
    ASSERT_TRUE(install(V1, "demo", error)) << error;
    // The first write, manifest.json, succeeds, so demo.new already holds a file when the second
    // fails. The checks below therefore also cover clearing a half-written folder.
    EXPECT_FALSE(install(V2, "demo", error, failing_ops(2, 0)));
    EXPECT_EQ(error, "cannot write " + path_to_utf8(root / "demo.new" / "extension.py"));
    EXPECT_EQ(read_text(root / "demo" / "extension.py"), "v1");
    EXPECT_TRUE(fs::exists(root / "demo" / "data" / "old-only.txt"));
    EXPECT_FALSE(fs::exists(root / "demo.new"));
}

TEST_F(ExtensionBundle, RenameFailureRestoresTheOldVersion) {
    struct SwapCase {
        const char* name;
        bool had_old;
        int fail_rename;  // 1: moving the old folder aside, 2: moving the new one in
    };
    // With an old folder the first rename moves it aside and the second moves the new one in. On a
    // first install there is nothing to move aside, so moving the new folder in is already rename
    // 1.
    const SwapCase cases[] = {
        {"old folder cannot be moved aside", true, 1},
        {"new folder cannot be moved in", true, 2},
        {"first install cannot be moved in", false, 1},
    };
    for (const SwapCase& c : cases) {
        // Removes the whole extensions folder so that no case sees the installation or left-overs
        // of the one before.
        fs::remove_all(root);
        std::string error;
        if (c.had_old) {
            ASSERT_TRUE(install(V1, "demo", error)) << error;
        }
        // When rename 2 fails, putting the old folder back is rename 3, which the counter lets
        // through.
        EXPECT_FALSE(install(V2, "demo", error, failing_ops(0, c.fail_rename))) << c.name;
        // rfind from position 0 is a test for a prefix. What follows the colon is left open
        // because the system's error text can differ between platforms.
        EXPECT_EQ(error.rfind("cannot replace " + path_to_utf8(root / "demo") + ": ", 0), 0u)
            << c.name << ": " << error;
        if (c.had_old) {
            EXPECT_EQ(read_text(root / "demo" / "extension.py"), "v1") << c.name;
        } else {
            EXPECT_FALSE(fs::exists(root / "demo")) << c.name;
        }
        EXPECT_FALSE(fs::exists(root / "demo.old")) << c.name;
    }
}

// Left-overs of an earlier attempt are cleared without reaching through links.
TEST_F(ExtensionBundle, ClearingLeftOversNeverFollowsLinks) {
    // Both left-over places lead here: demo.old is itself a link, and demo.new holds one beside a
    // real file. Clearing that followed either link would delete keep.txt.
    fs::path outside = home / "outside";
    write_text(outside / "keep.txt", "precious");
    // Needed before the link is made, since create_directory_symlink does not create missing
    // parent folders.
    fs::create_directories(root);
    fs::create_directory_symlink(outside, root / "demo.old");
    write_text(root / "demo.new" / "stale.txt", "stale");
    fs::create_directory_symlink(outside, root / "demo.new" / "link");

    std::string error;
    ASSERT_TRUE(install(V2, "demo", error)) << error;
    EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
    EXPECT_FALSE(fs::exists(root / "demo" / "stale.txt"));
    // symlink_status looks at the link itself. Plain exists follows it and would also answer false
    // for a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "demo.old")));

    // An installed folder that is itself a link is moved aside and unlinked, not emptied.
    fs::remove_all(root / "demo");
    fs::create_directory_symlink(outside, root / "demo");
    ASSERT_TRUE(install(V2, "demo", error)) << error;
    EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(root / "demo"));
}

TEST_F(ExtensionBundle, RefusedBundleTouchesNothing) {
    std::string error;
    ASSERT_TRUE(install(V1, "demo", error)) << error;
    std::string bundle = write_bundle(V2);
    // Signed before the byte is changed, so the signature is genuine but no longer fits the
    // bundle.
    std::string sig = sign(bundle);
    bundle[20] ^= 1;
    // Calls the installer directly, because the install helper would sign the altered bytes afresh
    // and they would pass the signature check.
    EXPECT_FALSE(install_extension_bundle(bundle, sig, "demo", error));
    EXPECT_EQ(error, SIGNATURE_FAILED);
    EXPECT_EQ(read_text(root / "demo" / "extension.py"), "v1");
}

}  // namespace
