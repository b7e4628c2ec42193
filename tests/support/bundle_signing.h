// Signs test bundles the way the official signer does: ECDSA P-256 over the
// SHA-256 of the whole file, written as raw r||s.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

// Lets TestKey own an OpenSSL key, which is then freed also when a later step throws.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TestKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline TestKey load_private_key(const std::string& pem_path) {
    std::FILE* f = std::fopen(pem_path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + pem_path);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the key is checked, so the throw below leaves no file open.
    std::fclose(f);
    if (!key) throw std::runtime_error("cannot read key " + pem_path);
    return TestKey(key);
}

// Makes a new key at each call, so its signatures do not verify against any other key.
inline TestKey fresh_p256_key() {
    TestKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("cannot make a P-256 key");
    return key;
}

// OpenSSL returns an ECDSA signature in DER form, whose length varies, so it is taken apart and
// written again as 64 fixed bytes.
inline std::string sign_raw(const std::string& bundle, EVP_PKEY* key) {
    unsigned char digest[32];
    unsigned int digest_len = 0;
    EVP_Digest(bundle.data(), bundle.size(), digest, &digest_len, EVP_sha256(), nullptr);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                     EVP_PKEY_CTX_free);
    // The first sign call, without a buffer, gives only the largest possible size; the second sets
    // der_len to the real one, which may be smaller.
    size_t der_len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest, digest_len) <= 0)
        throw std::runtime_error("cannot sign");
    std::string der(der_len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_PKEY_sign(ctx.get(), out, &der_len, digest, digest_len) <= 0) throw std::runtime_error("cannot sign");
    // d2i_ECDSA_SIG advances the pointer it is given, hence a separate one.
    const unsigned char* in = out;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der_len));
    std::string raw(64, '\0');
    // Pads on the left to 32 bytes: a 31-byte r gets one leading zero, so s always starts at byte
    // 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}
