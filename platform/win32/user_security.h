// Who owns a file or folder and who may write it, as the Windows back-end's
// private files and folders judge it: the current user, with SYSTEM and the
// Administrators (who may write anything anyway) as the only other writers.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

struct LocalMemory {
    void* p = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p) LocalFree(p);
    }
};

// The current user's SID, kept in `storage`.
inline PSID current_user_sid(std::unique_ptr<unsigned char[]>& storage) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    storage.reset(new unsigned char[size ? size : 1]);
    bool ok = GetTokenInformation(token, TokenUser, storage.get(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(storage.get())->User.Sid : nullptr;
}

inline bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whether any allowed entry of the DACL lets someone other than the user,
// SYSTEM, the Administrators or the owner's own rights write. No DACL at all
// lets everyone in.
inline bool others_may_write(PACL dacl, PSID user) {
    if (!dacl) return true;
    const ACCESS_MASK writing = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                GENERIC_ALL | DELETE;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return true;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if (!(allowed->Mask & writing)) continue;
        if (EqualSid(sid, user) || is_well_known(sid, WinLocalSystemSid) ||
            is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerRightsSid))
            continue;
        return true;
    }
    return false;
}

// The owner and, when asked, whether only the user (and the system) may write.
inline bool owned_by_current_user(SE_OBJECT_TYPE type, HANDLE handle, const std::wstring& path, bool writers_too) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | (writers_too ? DACL_SECURITY_INFORMATION : 0);
    auto** sd = reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p);
    DWORD rc = handle ? GetSecurityInfo(handle, type, what, &owner, nullptr, &dacl, nullptr, sd)
                      : GetNamedSecurityInfoW(path.c_str(), type, what, &owner, nullptr, &dacl, nullptr, sd);
    std::unique_ptr<unsigned char[]> storage;
    PSID user = current_user_sid(storage);
    if (rc != ERROR_SUCCESS || !owner || !user || !EqualSid(owner, user)) return false;
    return !writers_too || !others_may_write(dacl, user);
}

// A protected DACL that lets in the current user by name and SYSTEM, with
// `rights` ("FA" for files); empty when the user's SID cannot be read.
inline std::wstring private_dacl_sddl(const wchar_t* inherit, const wchar_t* rights) {
    std::unique_ptr<unsigned char[]> storage;
    PSID user = current_user_sid(storage);
    wchar_t* text = nullptr;
    if (!user || !ConvertSidToStringSidW(user, &text)) return L"";
    std::wstring sddl = std::wstring(L"D:P(A;") + inherit + L";" + rights + L";;;" + text + L")(A;" + inherit + L";" +
                        rights + L";;;SY)";
    LocalFree(text);
    return sddl;
}
