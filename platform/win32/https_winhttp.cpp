// One GET through WinHTTP: the system's proxy settings and certificate checks,
// its default redirect policy (never from https down to http), and the body
// handed on in pieces as it arrives.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <vector>

#include "platform/https.h"
#include "platform/win32/wide_text.h"

namespace {

// Closes its handle at the end of its scope, so it must not be copied: both copies would close the
// same handle.
struct Internet {
    HINTERNET handle = nullptr;
    explicit Internet(HINTERNET h) : handle(h) {}
    ~Internet() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

struct CrackedUrl {
    std::wstring scheme, host, path;
    INTERNET_PORT port = 0;
    bool secure = false;
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool crack(const std::string& url, CrackedUrl& out) {
    std::wstring wide = wide_of(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 asks for a pointer into wide and a true length instead of a copy, so each
    // part is assigned to out while wide still lives. A path "/a" with extra "?b=1" becomes
    // "/a?b=1".
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
    out.scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path.empty()) out.path = L"/";
    out.port = parts.nPort;
    out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return (parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS) && !out.host.empty();
}

int status_of(HINTERNET request) {
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return static_cast<int>(status);
}

HINTERNET open_session() {
    // The automatic proxy (Windows 8.1 and later), else the configured one.
    HINTERNET session = WinHttpOpen(L"PlivetFL/0.1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        session = WinHttpOpen(L"PlivetFL/0.1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// The announced body length; -1 when the reply names none.
long long content_length(HINTERNET request) {
    // Read as text because the plain number form is a 32-bit value, too small for a body of 4 GiB
    // or more. The size passed is in bytes: 64 for these 32 characters.
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return -1;
    return _wcstoi64(text, nullptr, 10);
}

// Reads the body of a status-200 reply to its end; false when cut short. A
// connection that closes before the announced length counts as cut short
// even when the read itself reports no error.
bool read_body(HINTERNET request, const HttpsPieceFn& piece, HttpsGetResult& result) {
    // One buffer serves every read, so piece must use or copy the bytes before it returns.
    std::unique_ptr<char[]> buffer(new char[HTTPS_READ_BYTES]);
    const long long announced = content_length(request);
    long long received = 0;
    for (;;) {
        DWORD n = 0;
        if (!WinHttpReadData(request, buffer.get(), static_cast<DWORD>(HTTPS_READ_BYTES), &n)) {
            result.error_number = static_cast<int>(GetLastError());
            return false;
        }
        // A read of 0 bytes ends the body. With 1000 bytes announced and 600 received, that is an
        // error; with no announced length it is the normal end.
        if (n == 0) {
            if (announced < 0 || received == announced) return true;
            result.error_number = ERROR_WINHTTP_CONNECTION_ERROR;
            return false;
        }
        received += n;
        if (!piece(buffer.get(), n)) {
            result.stopped = true;
            return false;
        }
    }
}

}  // namespace

// Accepts http as well as https, so the caller must look at the scheme, which comes back in lower
// case; the host keeps the case that crack gives. On false, out is untouched.
bool https_split_url(const std::string& url, HttpsUrlParts& out) {
    CrackedUrl cracked;
    if (!crack(url, cracked)) return false;
    out.scheme = lower(utf8_of(cracked.scheme));
    out.host = utf8_of(cracked.host);
    return true;
}

// ok means that the exchange ran to its end, not that the status is 200: a 404 gives ok with no
// call of piece. When ok is false, pieces already handed on are an incomplete body.
HttpsGetResult https_get(const std::string& url, const HttpsPieceFn& piece, const HttpsTimeouts& timeouts) {
    HttpsGetResult result;
    CrackedUrl cracked;
    if (!crack(url, cracked)) {
        result.error_number = ERROR_WINHTTP_INVALID_URL;
        return result;
    }
    Internet session(open_session());
    if (!session.handle) {
        result.error_number = static_cast<int>(GetLastError());
        return result;
    }
    const int connect_ms = static_cast<int>(timeouts.connect_seconds * 1000);
    const int stall_ms = static_cast<int>(timeouts.stall_seconds * 1000);
    // The connect limit applies to name lookup and to connecting separately, so it may be used up
    // twice; the stall limit bounds single sends and receives, not the whole transfer. Set before
    // WinHttpConnect so that the later handles inherit them.
    WinHttpSetTimeouts(session.handle, connect_ms, connect_ms, stall_ms, stall_ms);
    Internet connection(WinHttpConnect(session.handle, cracked.host.c_str(), cracked.port, 0));
    Internet request(connection.handle ? WinHttpOpenRequest(connection.handle, L"GET", cracked.path.c_str(), nullptr,
                                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                            cracked.secure ? WINHTTP_FLAG_SECURE : 0)
                                       : nullptr);
    if (!request.handle ||
        !WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.handle, nullptr)) {
        // No WinHTTP call comes between the failing step and this line, so the error is that
        // step's own; a failed connect lands here too, through the null request.
        result.error_number = static_cast<int>(GetLastError());
        return result;
    }
    result.status = status_of(request.handle);
    // Any status but 200 ends the transfer at once; the caller judges it.
    if (result.status != 200) {
        result.ok = true;
        return result;
    }
    result.ok = read_body(request.handle, piece, result);
    return result;
}
