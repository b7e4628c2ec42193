// SHA-256 and ECDSA P-256 through CNG. Signatures are the raw r||s form CNG
// itself uses, so they go in as they stand.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/crypto.h"

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    explicit Provider(LPCWSTR algorithm) {
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) handle = nullptr;
    }
    ~Provider() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle) BCryptDestroyKey(handle);
    }
};

PUCHAR bytes_of(const std::string& s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

}  // namespace

bool sha256_digest(const std::string& bytes, std::string& digest) {
    Provider sha(BCRYPT_SHA256_ALGORITHM);
    if (!sha.handle) return false;
    unsigned char md[SHA256_DIGEST_BYTES];
    // BCryptHash takes a ULONG: longer inputs go through an incremental hash.
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!succeeded(BCryptCreateHash(sha.handle, &hash, nullptr, 0, nullptr, 0, 0))) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        ULONG n = static_cast<ULONG>(bytes.size() - at < 0x40000000 ? bytes.size() - at : 0x40000000);
        ok = succeeded(BCryptHashData(hash, bytes_of(bytes) + at, n, 0));
        at += n;
    }
    ok = ok && succeeded(BCryptFinishHash(hash, md, sizeof md, 0));
    BCryptDestroyHash(hash);
    if (!ok) return false;
    digest.assign(reinterpret_cast<const char*>(md), sizeof md);
    return true;
}

bool p256_verify_digest(const std::string& public_key, const std::string& digest,
                        const std::string& signature) {
    if (public_key.size() != P256_PUBLIC_KEY_BYTES || digest.size() != SHA256_DIGEST_BYTES ||
        signature.size() != P256_SIGNATURE_BYTES)
        return false;
    Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    if (!ecdsa.handle) return false;
    // The public blob: its header, then X and Y.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + P256_PUBLIC_KEY_BYTES);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, P256_PUBLIC_KEY_BYTES / 2};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, public_key.data(), P256_PUBLIC_KEY_BYTES);
    Key key;
    if (!succeeded(BCryptImportKeyPair(ecdsa.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.handle, blob.data(),
                                       static_cast<ULONG>(blob.size()), 0)))
        return false;
    // Only STATUS_SUCCESS is a match; a bad signature is STATUS_INVALID_SIGNATURE.
    return BCryptVerifySignature(key.handle, nullptr, bytes_of(digest), static_cast<ULONG>(digest.size()),
                                 bytes_of(signature), static_cast<ULONG>(signature.size()), 0) == 0;
}
