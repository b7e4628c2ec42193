// CNG and WinHTTP: SHA-256 and P-256 checks against published vectors (the
// signature is RFC 6979's for "sample", checked with OpenSSL as well), and a
// GET from a loopback server of the test's own.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/https.h"
#include "platform/net.h"
#include "tests/win32/loopback_server.h"

namespace {

// Tests hashing, signature checks and HTTPS helpers through the platform interface. The crypto
// tests turn hex constants into raw bytes and digests back into hex for comparison. The network
// tests give a one-shot local server a fixed reply and look at both the result and the request it
// received.
std::string from_hex(const std::string& hex) {
    std::string out;
    // Takes whole pairs, so an odd last digit is dropped. A character that is no hex digit at the
    // start of a pair makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift within 0 to 15; a negative char would index before the
    // digits. The byte 0xba gives 'b' and then 'a'.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

TEST(Win32Crypto, Sha256OfKnownTexts) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        std::string digest;
        ASSERT_TRUE(sha256_digest(c.text, digest)) << c.text.size();
        EXPECT_EQ(to_hex(digest), c.digest) << c.text.size() << " bytes";
    }
}

TEST(Win32Crypto, P256AcceptsOnlyTheRightSignature) {
    // The bare x and y of the point, 32 bytes each, without the leading byte of the uncompressed
    // form.
    const std::string key = from_hex(
        "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
        "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    const std::string signature = from_hex(
        "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
        "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    std::string digest, other;
    ASSERT_TRUE(sha256_digest("sample", digest));
    ASSERT_TRUE(sha256_digest("test", other));
    std::string flipped = signature;
    // Bytes 0 to 31 are r and 32 to 63 are s, so byte 40 lies in s and r stays as it was.
    flipped[40] ^= 1;
    struct Case {
        const char* name;
        std::string key, digest, signature;
        bool valid;
    } cases[] = {
        {"the signed digest", key, digest, signature, true},
        {"another digest", key, other, signature, false},
        {"one bit of s flipped", key, digest, flipped, false},
        {"a short signature", key, digest, signature.substr(0, 63), false},
        {"a key off the curve", std::string(64, '\x01'), digest, signature, false},
    };
    for (const Case& c : cases) EXPECT_EQ(p256_verify_digest(c.key, c.digest, c.signature), c.valid) << c.name;
}

TEST(Win32Https, GetHandsOnTheBodyOfA200Only) {
    // A large body, so that it can arrive in several pieces and the limit on the size of one piece
    // is put to use.
    std::string body(200000, 'b');
    struct Case {
        std::string reply;
        int status;
        size_t received;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n" + body, 200, body.size()},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!", 404, 0},
    };
    for (const Case& c : cases) {
        OneShotServer server(c.reply);
        std::string received;
        size_t largest = 0;
        HttpsGetResult r = https_get(server.url(), [&](const char* data, size_t size) {
            // The pieces are gathered in the order they come, and returning true asks for the next
            // one.
            received.append(data, size);
            largest = std::max(largest, size);
            return true;
        });
        // ok means the exchange was completed, not that the server agreed: the 404 is ok as well,
        // and its five bytes never reach the callback.
        EXPECT_TRUE(r.ok) << c.status;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(received.size(), c.received);
        EXPECT_LE(largest, HTTPS_READ_BYTES);
        EXPECT_NE(server.request.find("GET /f.bin?x=1 HTTP/1.1\r\n"), std::string::npos) << server.request;
        EXPECT_NE(server.request.find("User-Agent: PlivetFL/0.1\r\n"), std::string::npos) << server.request;
    }
}

TEST(Win32Https, CutShortBodyIsNotOkAndOnlyWebLocationsSplit) {
    // Promises 1000 bytes and sends 9 before closing, so the shortfall can be told only from the
    // length.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly this");
    HttpsGetResult r = https_get(server.url(), [](const char*, size_t) { return true; });
    EXPECT_FALSE(r.ok);
    // stopped is for a callback that ended the transfer; this one returned true throughout, so the
    // failure must be told apart from that.
    EXPECT_FALSE(r.stopped);
    HttpsUrlParts parts;
    // The scheme is lowered, the host keeps its case, and a port does not become part of the host.
    EXPECT_TRUE(https_split_url("HTTPS://Example.com:8443/a", parts));
    EXPECT_EQ(parts.scheme, "https");
    EXPECT_EQ(parts.host, "Example.com");
    EXPECT_FALSE(https_split_url("ftp://example.com/a", parts));
    EXPECT_FALSE(https_split_url("not a location", parts));
}

}  // namespace
