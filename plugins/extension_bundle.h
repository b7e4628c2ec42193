// Signed extension bundles (".pflx"): reading, the path rule, the signature
// check and the install into the user's extensions folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t BUNDLE_MAX_BYTES = 33554432;
constexpr size_t BUNDLE_HEADER_BYTES = 12;
constexpr size_t BUNDLE_MAX_PATH_BYTES = 200;
constexpr size_t EXTENSION_ID_MAX_BYTES = 63;
extern const char BUNDLE_MAGIC[8];  // "PFLX1" and three NUL bytes

struct BundleEntry {
    std::string path;  // relative, "/"-separated
    std::string data;  // the file's bytes
};

// Parses the whole bundle; entries in bundle order.
bool read_extension_bundle(const std::string& bytes, std::vector<BundleEntry>& entries,
                           std::string& error);

// The path rule of bundle entries; also refuses names Windows would treat as
// something else (device names, segments ending in "." or " ").
bool is_safe_bundle_path(const std::string& path);

// The built-in public key (64 bytes X||Y), empty when the build has none; a
// build without a key refuses every bundle.
std::string bundle_public_key();

// Size, then signature, then format; the manifest text of a verified bundle.
bool verify_extension_bundle(const std::string& bundle, const std::string& signature,
                             std::string& manifest, std::string& error);

// verify_extension_bundle and its entries in one pass.
bool verify_and_read_bundle(const std::string& bundle, const std::string& signature,
                            std::vector<BundleEntry>& entries, std::string& manifest,
                            std::string& error);

// 1 to 63 ASCII letters, digits, "-" and "_".
bool is_valid_extension_id(const std::string& id);

// Installs as "<user folder>/extensions/<id>" through "<id>.new" and "<id>.old".
bool install_extension_bundle(const std::string& bundle, const std::string& signature,
                              const std::string& id, std::string& error);
