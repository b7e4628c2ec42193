// The registry, read only: Image-Line's keys of the current user and of the
// local machine. Texts are UTF-8 at this seam; the buffer sizes are counted
// as Windows counts them (UTF-16 characters, a string's data with its NUL).
// On POSIX the registry is a REGEDIT4-style UTF-8 file that the host writes
// (`PLIVETFL_REGISTRY_FILE` when set): key and value names compare without
// regard to case, and a key's values enumerate in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum RegistryRoot { REGISTRY_CURRENT_USER, REGISTRY_LOCAL_MACHINE };

constexpr uint32_t REGISTRY_SZ = 1, REGISTRY_EXPAND_SZ = 2, REGISTRY_BINARY = 3, REGISTRY_DWORD = 4,
                   REGISTRY_MULTI_SZ = 7;

// The Win32 status codes the callers look at.
constexpr long REGISTRY_OK = 0, REGISTRY_NOT_FOUND = 2, REGISTRY_MORE_DATA = 234, REGISTRY_NO_MORE_ITEMS = 259,
               REGISTRY_UNSUPPORTED_TYPE = 1630;

// RegGetValueW restricted to REG_SZ and REG_EXPAND_SZ: the text when it fits `buffer_bytes`.
long registry_get_string(RegistryRoot root, const std::string& subkey, const std::string& name, size_t buffer_bytes,
                         std::string& text);

struct RegistryKey {
    uintptr_t handle = 0;
};

// RegOpenKeyExW with KEY_READ.
long registry_open_key(RegistryRoot root, const std::string& subkey, RegistryKey& out);
// RegEnumValueW: the value at `index`, its name within `name_chars` characters
// (NUL included) and its data within `data_bytes`; strings come as UTF-8 text,
// other kinds as their bytes.
long registry_enum_value(const RegistryKey& key, uint32_t index, size_t name_chars, size_t data_bytes,
                         std::string& name, uint32_t& type, std::string& data);
void registry_close_key(RegistryKey& key);
