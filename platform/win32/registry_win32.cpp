// The registry through advapi32, read only: RegGetValueW, RegOpenKeyExW,
// RegEnumValueW; texts cross this seam as UTF-8.
#include <windows.h>

#include <vector>

#include "platform/registry.h"
#include "platform/win32/wide_text.h"

namespace {

HKEY root_key(RegistryRoot root) { return root == REGISTRY_CURRENT_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// UTF-16 string data as UTF-8, without the terminating NULs.
std::string text_of(const std::vector<wchar_t>& data, size_t units) {
    while (units > 0 && data[units - 1] == L'\0') --units;
    // With no units left the count is 0, which utf8_of answers with an empty text; only a negative
    // count would make it search for a NUL.
    return utf8_of(data.data(), static_cast<int>(units));
}

}  // namespace

long registry_get_string(RegistryRoot root, const std::string& subkey, const std::string& name, size_t buffer_bytes,
                         std::string& text) {
    // Holds one unit more than the system is told of: for 256 bytes there are 129 units, so the
    // last stays NUL.
    std::vector<wchar_t> buffer(buffer_bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer_bytes);
    // Only string values are accepted, and RRF_NOEXPAND leaves names such as %PATH% as stored. A
    // value larger than the buffer returns ERROR_MORE_DATA, and `text` is left as it was.
    LSTATUS status = RegGetValueW(root_key(root), wide_of(subkey).c_str(), wide_of(name).c_str(),
                                  RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer.data(), &bytes);
    if (status == ERROR_SUCCESS) text = text_of(buffer, bytes / sizeof(wchar_t));
    return status;
}

// `out` is set only on success; the caller then owns the key and gives it back with
// registry_close_key.
long registry_open_key(RegistryRoot root, const std::string& subkey, RegistryKey& out) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root_key(root), wide_of(subkey).c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) out.handle = reinterpret_cast<uintptr_t>(key);
    return status;
}

// Callers count `index` up from 0 until ERROR_NO_MORE_ITEMS. On any failure the three outputs are
// unchanged.
long registry_enum_value(const RegistryKey& key, uint32_t index, size_t name_chars, size_t data_bytes,
                         std::string& name, uint32_t& type, std::string& data) {
    std::vector<wchar_t> name_buffer(name_chars + 1, L'\0');
    std::vector<BYTE> data_buffer(data_bytes + sizeof(wchar_t), 0);
    // The name is measured in characters and the data in bytes. Both lengths go in as capacities
    // and come back as the lengths used, the name's without its NUL.
    DWORD name_length = static_cast<DWORD>(name_chars), data_length = static_cast<DWORD>(data_bytes), kind = 0;
    LSTATUS status = RegEnumValueW(reinterpret_cast<HKEY>(key.handle), index, name_buffer.data(), &name_length,
                                   nullptr, &kind, data_buffer.data(), &data_length);
    if (status != ERROR_SUCCESS) return status;
    name = utf8_of(name_buffer.data(), static_cast<int>(name_length));
    type = kind;
    if (kind == REG_SZ || kind == REG_EXPAND_SZ || kind == REG_MULTI_SZ) {
        // The extra unit makes room for an odd length: 5 bytes get 5 / 2 + 1 = 3 units, so the
        // copy fits, and text_of reads the 2 whole ones. In a REG_MULTI_SZ the NULs between
        // strings remain; only those at the end go.
        std::vector<wchar_t> wide(data_length / sizeof(wchar_t) + 1, L'\0');
        memcpy(wide.data(), data_buffer.data(), data_length);
        data = text_of(wide, data_length / sizeof(wchar_t));
    } else {
        data.assign(reinterpret_cast<const char*>(data_buffer.data()), data_length);
    }
    return ERROR_SUCCESS;
}

void registry_close_key(RegistryKey& key) {
    if (key.handle) RegCloseKey(reinterpret_cast<HKEY>(key.handle));
    // Clearing the handle makes a second close do nothing.
    key.handle = 0;
}
