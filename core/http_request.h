// Reading one HTTP request out of the bytes received so far, and the reply the
// MCP endpoint gives it: pure functions, so the server's receive loop, the
// tests and the fuzz harness all judge a buffer the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr size_t HTTP_HEADER_LIMIT = 1048576;
constexpr uint32_t HTTP_BODY_LIMIT = 8388608;

enum class HttpRead {
    incomplete,       // receive more
    complete,         // `request` holds it
    head_too_large,   // no end of the header block within the limit: close without a reply
    body_too_large,   // Content-Length above the limit (or negative): 413
};

struct HttpRequest {
    std::string method, path, head, body;
};

struct HttpResponse {
    int code = 0;
    std::string reason, type, body;
};

// What `received` holds. More bytes never change an outcome other than
// incomplete: the first "\r\n\r\n" ends the head, bytes beyond the body are ignored.
HttpRead http_read_request(const std::string& received, HttpRequest& request);

// The Content-Length of a head as the server reads it: blanks and a sign, then
// digits up to the first other byte; no digits is 0. Any value above the body
// limit, however many digits it has, and any negative one read as UINT64_MAX.
uint64_t http_content_length(const std::string& head);

std::string http_header_value(const std::string& head, const std::string& name);

bool http_origin_allowed(const std::string& origin);

// The endpoint's answer to a complete request; calls `handler` only for POST /mcp.
HttpResponse http_route(const HttpRequest& request, const std::function<std::string(const std::string&)>& handler);

// The exact bytes of a response: status line, Content-Type when there is one,
// Content-Length, "Connection: close", the body.
std::string http_response_text(const HttpResponse& response);
