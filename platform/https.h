// One plain HTTP(S) GET: the transport under the background downloads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Pieces of the body are handed on at most this size.
constexpr size_t HTTPS_READ_BYTES = 65536;

// The parts of a location that decide whether it may be fetched at all.
struct HttpsUrlParts {
    std::string scheme;  // lower case: "http" or "https"
    std::string host;    // as written in the location
};

// Splits an http or https location; false for anything else.
bool https_split_url(const std::string& url, HttpsUrlParts& out);

// How long a transfer may wait before it is given up.
struct HttpsTimeouts {
    long connect_seconds = 30;
    long stall_seconds = 60;  // no byte at all for this long ends the transfer
};

// Receives one piece of the body; false stops the transfer.
using HttpsPieceFn = std::function<bool(const char* data, size_t size)>;

struct HttpsGetResult {
    bool ok = false;       // the whole reply arrived
    bool stopped = false;  // `piece` asked to stop
    int status = 0;        // the reply's status; 0 when none came
    int error_number = 0;  // the system's error number when neither ok nor stopped
};

// GET of `url` with the user agent "PlivetFL/0.1", no other request header, the
// system's proxy and certificate checks. Only the body of a status-200 reply is
// handed to `piece`; any other status ends the transfer at once with `ok` and
// that status. A body cut short (connection lost, time-out) is not ok.
HttpsGetResult https_get(const std::string& url, const HttpsPieceFn& piece,
                         const HttpsTimeouts& timeouts = HttpsTimeouts());
