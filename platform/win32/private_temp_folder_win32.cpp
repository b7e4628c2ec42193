// "PlivetFL" in the user's temporary folder, private to this user: made with
// a protected DACL for the owner and SYSTEM only (put back on an existing
// folder), and refused when it is a link or junction, a file, or owned by
// another account.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/folders.h"
#include "platform/win32/wide_text.h"

namespace {

const wchar_t* const PRIVATE_SDDL = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";

struct LocalMemory {
    void* p = nullptr;
    ~LocalMemory() {
        if (p) LocalFree(p);
    }
};

bool owned_by_this_user(const std::wstring& path) {
    PSID owner = nullptr;
    LocalMemory descriptor;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p)) != ERROR_SUCCESS)
        return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> user(new unsigned char[size ? size : 1]);
    bool mine = GetTokenInformation(token, TokenUser, user.get(), size, &size) &&
                EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
    CloseHandle(token);
    return mine;
}

bool keep_private(const std::wstring& path, PSECURITY_DESCRIPTOR sd) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return false;
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace

bool private_temp_folder(std::string& out, std::string& error) {
    const std::string path = temp_folder() + "PlivetFL";
    const std::wstring wide = wide_of(path);
    LocalMemory sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PRIVATE_SDDL, SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
        error = "cannot make the security descriptor of " + path;
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
    if (!CreateDirectoryW(wide.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot create the folder " + path;
        return false;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !owned_by_this_user(wide) || !keep_private(wide, sd.p)) {
        error = path + " is not a private folder of this user";
        return false;
    }
    out = path + "\\";
    return true;
}
