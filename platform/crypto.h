// Hashing and signature checks for signed downloads.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t SHA256_DIGEST_BYTES = 32;
constexpr size_t P256_PUBLIC_KEY_BYTES = 64;  // X then Y, big-endian
constexpr size_t P256_SIGNATURE_BYTES = 64;   // r then s, big-endian

// SHA-256 of `bytes` into `digest` (32 bytes); false when the hash is unavailable.
bool sha256_digest(const std::string& bytes, std::string& digest);

// True only when `signature` (r||s) is a valid ECDSA P-256 signature of the
// 32-byte `digest` under `public_key` (X||Y). Any malformed input is false.
bool p256_verify_digest(const std::string& public_key, const std::string& digest,
                        const std::string& signature);
