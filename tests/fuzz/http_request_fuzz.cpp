// libFuzzer harness for the MCP server's request reader. The input arrives in
// receives whose sizes the first bytes choose, as the server reads it: once
// the reader decides, more bytes never change the decision; a complete request
// has exactly its Content-Length of body within the limit; the reply holds a
// Content-Length equal to its body and the handler runs only for POST /mcp.
// fuzz-sources: core/http_request.cpp
// fuzz-options: -max_len=8192
#include <cstdint>
#include <string>

#include "core/http_request.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool same(const HttpRequest& a, const HttpRequest& b) {
    return a.method == b.method && a.path == b.path && a.head == b.head && a.body == b.body;
}

void check_request(const HttpRequest& r) {
    FUZZ_CHECK(r.head.find("\r\n\r\n") == std::string::npos);
    FUZZ_CHECK(r.method.find(' ') == std::string::npos && r.path.find(' ') == std::string::npos);
    FUZZ_CHECK(http_content_length(r.head) == r.body.size() && r.body.size() <= HTTP_BODY_LIMIT);
    for (const char* name : {"Origin", "Host", "Content-Length", "content-type"})
        FUZZ_CHECK(http_header_value(r.head, name).find("\r\n") == std::string::npos);

    bool called = false;
    const HttpResponse response = http_route(r, [&](const std::string& body) {
        called = true;
        return body.empty() ? std::string() : "{\"echo\": " + std::to_string(body.size()) + "}";
    });
    FUZZ_CHECK(called == (response.code == 200 || response.code == 202));
    FUZZ_CHECK(!called || (r.method == "POST" && r.path == "/mcp"));
    FUZZ_CHECK(response.code != 403 || !http_origin_allowed(http_header_value(r.head, "Origin")));
    const std::string text = http_response_text(response);
    const std::string length_line = "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
    FUZZ_CHECK(text.find(length_line) != std::string::npos);
    FUZZ_CHECK(text.size() >= response.body.size() &&
               text.compare(text.size() - response.body.size(), response.body.size(), response.body) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % 64;  // receive size
    const std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);

    HttpRequest whole;
    const HttpRead final_state = http_read_request(all, whole);
    std::string received;
    for (size_t at = 0; at < all.size(); at += step) {
        received.append(all, at, step);
        HttpRequest partial;
        const HttpRead state = http_read_request(received, partial);
        if (state == HttpRead::incomplete) continue;
        FUZZ_CHECK(state == final_state);
        if (state == HttpRead::complete) FUZZ_CHECK(same(partial, whole));
        break;
    }
    if (final_state == HttpRead::complete) check_request(whole);
    return 0;
}
