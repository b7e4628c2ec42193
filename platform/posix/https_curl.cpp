/*
 * Fetches a URL with libcurl, handing the body to a callback in pieces, and splits URLs with the
 * same parser. https_get refuses a URL that is not http or https, sets up an easy handle and
 * blocks until the transfer ends. on_body runs inside that transfer and notes in the Transfer on
 * https_get's stack why it cut the body short. Those flags are looked at before libcurl's own code
 * when the result is filled in.
 */
#include "platform/https.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// Two threads may make the first call together; call_once lets one initialise libcurl while the
// other waits.
void curl_startup() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one parsed location; the transfer uses the very same parse so that the
// host that was checked is the host that is contacted.
struct ParsedUrl {
    // Null when libcurl is out of memory, which parse_http_url tests first. Pass this object by
    // reference: a copy would free the handle twice.
    CURLU* handle = curl_url();
    ~ParsedUrl() { curl_url_cleanup(handle); }
    std::string part(CURLUPart which) const {
        char* text = nullptr;
        // A part the URL lacks and a failed lookup both come back as an empty string.
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
};

bool parse_http_url(const std::string& url, ParsedUrl& parsed, HttpsUrlParts& parts) {
    if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    parts.scheme = parsed.part(CURLUPART_SCHEME);
    parts.host = parsed.part(CURLUPART_HOST);
    return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

struct Transfer {
    CURL* easy = nullptr;
    const HttpsPieceFn* piece = nullptr;
    // The status is looked up once, at the first body bytes, when the response headers are
    // complete.
    bool status_checked = false;
    bool refused_status = false;
    bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t total = size * count;
    if (!t.status_checked) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status_checked = true;
        t.refused_status = code != 200;
    }
    // Returning fewer bytes than were offered makes libcurl abort with a write error;
    // refused_status and stopped tell https_get which of the two reasons it was.
    if (t.refused_status) return 0;
    // A block of 2 * HTTPS_READ_BYTES + 1 bytes becomes three calls, the last with one byte.
    for (size_t at = 0; at < total; at += HTTPS_READ_BYTES) {
        size_t n = total - at < HTTPS_READ_BYTES ? total - at : HTTPS_READ_BYTES;
        if (!(*t.piece)(data + at, n)) {
            t.stopped = true;
            return 0;
        }
    }
    return total;
}

void set_options(CURL* easy, CURLU* url, curl_slist* headers, Transfer& t,
                 const HttpsTimeouts& timeouts) {
    // libcurl does not take over this handle, so it must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_CURLU, url);
    // Only the web protocols, and a redirect may only lead to https (as the
    // Windows transport's default policy: never from https down to http).
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "PlivetFL/0.1");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which would disturb a process with other
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
    // No limit on the whole transfer: it is given up when it stays below 1 byte per second for
    // stall_seconds, so a long but steady download goes on.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeouts.stall_seconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(HTTPS_READ_BYTES));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

}  // namespace

bool https_split_url(const std::string& url, HttpsUrlParts& out) {
    curl_startup();
    ParsedUrl parsed;
    return parse_http_url(url, parsed, out);
}

HttpsGetResult https_get(const std::string& url, const HttpsPieceFn& piece,
                         const HttpsTimeouts& timeouts) {
    curl_startup();
    HttpsGetResult result;
    ParsedUrl parsed;
    HttpsUrlParts parts;
    if (!parse_http_url(url, parsed, parts)) {
        result.error_number = CURLE_URL_MALFORMAT;
        return result;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
        result.error_number = CURLE_FAILED_INIT;
        return result;
    }
    // An empty "Accept:" removes the header libcurl would add on its own.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    Transfer t;
    t.easy = easy;
    t.piece = &piece;
    set_options(easy, parsed.handle, headers, t, timeouts);
    CURLcode rc = curl_easy_perform(easy);
    // Must be read before the cleanup frees the handle; it stays 0 when no response came.
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    result.status = static_cast<int>(code);
    // A 404 with a body ends in a write error that on_body caused itself, so it counts as ok with
    // status 404 and no piece delivered. Testing rc first would report it as a transport failure.
    if (t.stopped) {
        result.stopped = true;
    } else if (t.refused_status || rc == CURLE_OK) {
        result.ok = true;
    } else {
        result.error_number = static_cast<int>(rc);
    }
    return result;
}
