/*
 * Computes SHA-256 digests and checks P-256 ECDSA signatures through OpenSSL. A check turns the
 * raw public point into an OpenSSL key and the raw signature into DER, then verifies that against
 * a digest the caller has already computed. Wrong sizes, bad points and library errors all give
 * false, just as a mismatch does. No state is kept between calls.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace {

// Makes an OpenSSL free function part of the deleter's type, so each pointer frees itself on the
// early returns.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The public point as an uncompressed octet string (0x04, X, Y) imported into a key.
PkeyPtr import_p256_key(const std::string& xy) {
    std::string point = std::string(1, '\x04') + xy;
    // An array and not a literal, because OSSL_PARAM takes a non-const pointer. It and `point`
    // must outlive the import, since the parameters only refer to them.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

// OpenSSL checks DER signatures; the raw r||s form is re-encoded first.
bool der_signature(const std::string& rs, std::string& der) {
    SigPtr sig(ECDSA_SIG_new());
    if (!sig) return false;
    // Reads 64 bytes without looking at the size, so the caller must have checked it.
    BIGNUM* r = BN_bin2bn(bytes_of(rs), 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes_of(rs) + 32, 32, nullptr);
    // On success the signature object takes over both numbers; only on failure are they still ours
    // to free. BN_free accepts null, so one failed conversion needs no case of its own.
    if (!r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call only measures, as DER's length varies with the numbers. The second moves the
    // pointer it is given, hence the separate `out`.
    int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) return false;
    der.resize(static_cast<size_t>(size));
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    return i2d_ECDSA_SIG(sig.get(), &out) == size;
}

}  // namespace

bool sha256_digest(const std::string& bytes, std::string& digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr) != 1 ||
        size != SHA256_DIGEST_BYTES)
        return false;
    digest.assign(reinterpret_cast<const char*>(md), size);
    return true;
}

bool p256_verify_digest(const std::string& public_key, const std::string& digest,
                        const std::string& signature) {
    // The sizes come first because the helpers below rely on them.
    if (public_key.size() != P256_PUBLIC_KEY_BYTES || digest.size() != SHA256_DIGEST_BYTES ||
        signature.size() != P256_SIGNATURE_BYTES)
        return false;
    PkeyPtr key = import_p256_key(public_key);
    std::string der;
    if (!key || !der_signature(signature, der)) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
    // Success is exactly 1; 0 is a mismatch and below 0 an error.
    return EVP_PKEY_verify(ctx.get(), bytes_of(der), der.size(), bytes_of(digest), digest.size()) == 1;
}
