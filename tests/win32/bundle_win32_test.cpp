// Extension bundles downloaded through WinHTTP and checked through CNG: the
// bundle and signatures made on the build machine with OpenSSL by the build's
// test key, as the POSIX tests sign theirs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/download.h"
#include "plugins/extension_bundle.h"
#include "tests/win32/loopback_server.h"

namespace {

// Checks that a bundle is accepted only with its matching signature, first straight from the
// fixture files and then after a download from a local one-shot server. fixture() reads the files
// the build made, and both tests pass the bytes to verify_extension_bundle. The refusals must all
// give this same message, whatever was wrong.
const char* const SIGNATURE_FAILED = "signature check failed: not an official PlivetFL extension";

std::string fixture(const char* name) {
    // A file that cannot be opened gives an empty text here, which the size check on the signature
    // then reports.
    std::ifstream in(std::string(PLIVETFL_BUNDLE_FIXTURES) + "\\" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Win32Bundle, OnlyTheBuildsKeyOverTheWholeBundleIsAccepted) {
    const std::string bundle = fixture("demo.pflx"), signature = fixture("demo.sig");
    // A raw P-256 signature: r and s of 32 bytes each, with no DER wrapping around them.
    ASSERT_EQ(signature.size(), 64u);
    ASSERT_EQ(bundle_public_key().size(), 64u) << "the test program carries the test key";
    std::string manifest, error;
    ASSERT_TRUE(verify_extension_bundle(bundle, signature, manifest, error)) << error;
    EXPECT_EQ(manifest, "{\"id\": \"demo\", \"version\": \"1\"}");
    std::string tampered = bundle;
    // One bit of the very last byte, which would slip through if the signature covered only the
    // front of the bundle.
    tampered.back() ^= 1;
    struct Case {
        const char* name;
        std::string bundle, signature;
    } cases[] = {
        {"one byte of the bundle changed", tampered, signature},
        {"signed with another key", bundle, fixture("other-key.sig")},
        {"63-byte signature", bundle, signature.substr(0, 63)},
        {"all-zero signature", bundle, std::string(64, '\0')},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(verify_extension_bundle(c.bundle, c.signature, manifest, error)) << c.name;
        EXPECT_EQ(error, SIGNATURE_FAILED) << c.name;
    }
}

TEST(Win32Bundle, DownloadedBundleVerifies) {
    const std::string bundle = fixture("demo.pflx");
    // The length is taken from the data because a bundle is binary and may hold zero bytes.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle.size()) +
                         "\r\nConnection: close\r\n\r\n" + bundle);
    Download download;
    run_download(server.url(), download);
    ASSERT_EQ(download.state, DOWNLOAD_DONE) << download.error;
    EXPECT_EQ(download.received, bundle.size());
    std::string manifest, error;
    // Verifies the received bytes rather than the fixture, so a byte altered on the way would fail
    // here.
    EXPECT_TRUE(verify_extension_bundle(download.data, fixture("demo.sig"), manifest, error)) << error;
}

}  // namespace
