// "PlivetFL" in the user's temporary folder, private to this user: made with
// a protected DACL for this user and SYSTEM only (put back on an existing
// folder), and refused when it is a link or junction, a file, or owned by
// another account.
#include <windows.h>
#include <sddl.h>

#include "platform/folders.h"
#include "platform/win32/user_security.h"
#include "platform/win32/wide_text.h"

namespace {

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
    const std::wstring sddl = private_dacl_sddl(L"OICI", L"FA");
    if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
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
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !owned_by_current_user(SE_FILE_OBJECT, nullptr, wide, false) || !keep_private(wide, sd.p)) {
        error = path + " is not a private folder of this user";
        return false;
    }
    out = path + "\\";
    return true;
}
