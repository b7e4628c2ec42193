/*
 * Lets a bundle through only when its size is within the limit and its signature matches the
 * built-in key, then parses it and picks out the manifest. Installing and mere checking share this
 * path, so the entries handed back come from the very bytes that were verified.
 */
#include "plugins/extension_bundle.h"

#include "platform/crypto.h"

namespace {

const char* const SIGNATURE_FAILED = "signature check failed: not an official PlivetFL extension";

// Nothing of the bundle but its size is looked at before this passes.
bool signature_matches(const std::string& bundle, const std::string& signature) {
    if (signature.size() != P256_SIGNATURE_BYTES) return false;
    std::string key = bundle_public_key();
    // A key that is not 128 hex digits arrives empty and stops here, so no signature passes.
    if (key.size() != P256_PUBLIC_KEY_BYTES) return false;
    std::string digest;
    return sha256_digest(bundle, digest) && p256_verify_digest(key, digest, signature);
}

}  // namespace

bool verify_and_read_bundle(const std::string& bundle, const std::string& signature,
                            std::vector<BundleEntry>& entries, std::string& manifest,
                            std::string& error) {
    if (bundle.size() > BUNDLE_MAX_BYTES) {
        error = "bundle too large";
        return false;
    }
    if (!signature_matches(bundle, signature)) {
        error = SIGNATURE_FAILED;
        return false;
    }
    if (!read_extension_bundle(bundle, entries, error)) return false;
    for (const BundleEntry& e : entries) {
        if (e.path == "manifest.json") {
            manifest = e.data;
            return true;
        }
    }
    // The entries stay filled on this failure, so callers must go by the return value.
    error = "bundle has no manifest.json";
    return false;
}

bool verify_extension_bundle(const std::string& bundle, const std::string& signature,
                             std::string& manifest, std::string& error) {
    std::vector<BundleEntry> entries;
    return verify_and_read_bundle(bundle, signature, entries, manifest, error);
}
