/*
 * Judges a buffer of received bytes and answers the request in it, keeping no state between calls.
 * The receive loop calls http_read_request again after each chunk, and the request is filled in
 * only when the result is complete. http_route then picks a status or runs the handler, and
 * http_response_text turns the result into bytes.
 */
#include "core/http_request.h"

#include <cctype>

namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void split_request_line(const std::string& head, std::string& method, std::string& path) {
    const size_t sp1 = head.find(' ');
    method = head.substr(0, sp1);
    path.clear();
    // Without a space the whole head has become the method and the path stays empty, which
    // http_route answers with 404.
    if (sp1 == std::string::npos) return;
    const size_t sp2 = head.find(' ', sp1 + 1);
    path = head.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
}

}  // namespace

std::string http_header_value(const std::string& head, const std::string& name) {
    const std::string lower = lower_ascii(head);
    // The leading line break makes the name match only at the start of a header line, not inside a
    // value. Lowering keeps the length, so the offset also fits the original head.
    const size_t at = lower.find("\r\n" + lower_ascii(name) + ":");
    if (at == std::string::npos) return "";
    const size_t start = at + 2 + name.size() + 1;
    const size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
}

uint64_t http_content_length(const std::string& head) {
    const std::string value = http_header_value(head, "Content-Length");
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // Digits past the limit only keep the value above it, so it can never wrap.
    uint64_t n = 0;
    // The largest n possible is 8388608 * 10 + 9 = 83886089; from there on digits are skipped
    // without being added.
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        if (n <= HTTP_BODY_LIMIT) n = n * 10 + uint64_t(value[i] - '0');
    // "-0" still counts as 0.
    if (n > HTTP_BODY_LIMIT || (negative && n > 0)) return UINT64_MAX;
    return n;
}

HttpRead http_read_request(const std::string& received, HttpRequest& request) {
    const size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return received.size() > HTTP_HEADER_LIMIT ? HttpRead::head_too_large : HttpRead::incomplete;
    if (head_end + 4 > HTTP_HEADER_LIMIT) return HttpRead::head_too_large;
    const std::string head = received.substr(0, head_end);
    const uint64_t length = http_content_length(head);
    if (length > HTTP_BODY_LIMIT) return HttpRead::body_too_large;
    // Subtracting cannot go below zero, because the separator was found inside the buffer. A
    // length of 10 with 4 body bytes present means incomplete.
    if (received.size() - (head_end + 4) < length) return HttpRead::incomplete;
    request.head = head;
    request.body = received.substr(head_end + 4, size_t(length));
    split_request_line(head, request.method, request.path);
    return HttpRead::complete;
}

bool http_origin_allowed(const std::string& origin) {
    if (origin.empty()) return true;
    for (const char* prefix : {"http://localhost", "http://127.0.0.1", "https://localhost", "https://127.0.0.1"}) {
        const std::string p = prefix;
        if (origin.compare(0, p.size(), p) == 0 && (origin.size() == p.size() || origin[p.size()] == ':'))
            return true;
    }
    return false;
}

HttpResponse http_route(const HttpRequest& request, const std::function<std::string(const std::string&)>& handler) {
    // The origin is judged first, so a refused one gets 403 whatever its path or method. A request
    // without the header passes.
    if (!http_origin_allowed(http_header_value(request.head, "Origin")))
        return {403, "Forbidden", "text/plain", "origin not allowed"};
    if (request.path != "/mcp") return {404, "Not Found", "text/plain", "use /mcp"};
    if (request.method != "POST") return {405, "Method Not Allowed", "text/plain", "POST only"};
    std::string reply = handler(request.body);
    // An empty reply means there is nothing to send back; the empty type also leaves out the
    // Content-Type line.
    if (reply.empty()) return {202, "Accepted", "", ""};
    return {200, "OK", "application/json", std::move(reply)};
}

std::string http_response_text(const HttpResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.code) + " " + r.reason + "\r\n";
    if (!r.type.empty()) out += "Content-Type: " + r.type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + r.body;
}
