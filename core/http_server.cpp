#include "core/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/job_queue.h"
#include "core/server_thread.h"
#include "platform/net.h"

namespace {

struct HttpServer {
    ServerThread thread;
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    HttpHandler handler;
    uint16_t port = 0;
};

HttpServer& http_server() {
    static HttpServer server;
    return server;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void http_send_response(SocketHandle s, int code, const std::string& reason, const std::string& type,
                        const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    size_t sent = 0;
    while (sent < out.size()) {
        long n = socket_send(s, out.data() + sent, out.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

bool origin_allowed(const std::string& origin) {
    if (origin.empty()) return true;
    for (const char* prefix : {"http://localhost", "http://127.0.0.1", "https://localhost", "https://127.0.0.1"}) {
        std::string p = prefix;
        if (origin.compare(0, p.size(), p) == 0 && (origin.size() == p.size() || origin[p.size()] == ':'))
            return true;
    }
    return false;
}

// Reads like strtol: leading blanks and a sign, digits up to the first other byte.
uint32_t content_length_of(const std::string& head) {
    std::string value = http_header_value(head, "Content-Length");
    return static_cast<uint32_t>(std::strtoll(value.c_str(), nullptr, 10));
}

bool receive_more(SocketHandle s, std::string& buffer) {
    char chunk[65536];
    long n = socket_recv(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

void http_serve_connection(SocketHandle s, const HttpHandler& handler) {
    std::string buffer;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (!receive_more(s, buffer)) return;
        if (buffer.size() >= 4) head_end = buffer.find("\r\n\r\n");
        if (buffer.size() > HTTP_HEADER_LIMIT) return;
    }
    std::string head = buffer.substr(0, head_end);
    uint32_t length = content_length_of(head);
    if (length > HTTP_BODY_LIMIT) {
        http_send_response(s, 413, "Payload Too Large", "", "");
        return;
    }
    while (buffer.size() < head_end + 4 + length)
        if (!receive_more(s, buffer)) return;

    size_t sp1 = head.find(' ');
    std::string method = head.substr(0, sp1);
    std::string path;
    if (sp1 != std::string::npos) {
        size_t sp2 = head.find(' ', sp1 + 1);
        path = head.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    if (!origin_allowed(http_header_value(head, "Origin"))) {
        http_send_response(s, 403, "Forbidden", "text/plain", "origin not allowed");
        return;
    }
    if (path != "/mcp") {
        http_send_response(s, 404, "Not Found", "text/plain", "use /mcp");
        return;
    }
    if (method != "POST") {
        http_send_response(s, 405, "Method Not Allowed", "text/plain", "POST only");
        return;
    }
    std::string reply = handler(buffer.substr(head_end + 4, length));
    if (reply.empty()) http_send_response(s, 202, "Accepted", "", "");
    else http_send_response(s, 200, "OK", "application/json", reply);
}

// One server thread's life. A thread left serving a hung request when the
// server stopped keeps its own socket and handler, and ends when that request
// does, even if the server has been started again meanwhile.
void http_accept_loop(const ServerThread& server, const ServerTurn& turn, SocketHandle listener,
                      const HttpHandler& handler) {
    while (server_thread_current(server, turn)) {
        SocketHandle c = tcp_accept(listener);
        if (c == INVALID_SOCKET_HANDLE) {
            if (server_thread_current(server, turn)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        socket_set_timeouts(c, HTTP_SOCKET_TIMEOUT_MS, HTTP_SOCKET_TIMEOUT_MS);
        try {
            http_serve_connection(c, handler);
        } catch (...) {
            socket_close(c);
            throw;
        }
        socket_close(c);
    }
}

}  // namespace

std::string http_header_value(const std::string& head, const std::string& name) {
    std::string lower = lower_ascii(head);
    size_t at = lower.find("\r\n" + lower_ascii(name) + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 2 + name.size() + 1;
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
}

bool http_server_start(uint16_t port, HttpHandler handler, std::string& error) {
    HttpServer& server = http_server();
    std::lock_guard<std::mutex> lock(server.thread.mutex);
    if (server.thread.running.load()) return true;
    net_startup();
    server.handler = std::move(handler);
    std::string why;
    SocketHandle s = tcp_listen_loopback(port, 8, why);
    if (s == INVALID_SOCKET_HANDLE) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    server.listener = s;
    server.port = port == 0 ? socket_local_port(s) : port;
    server_thread_start(server.thread, [&thread = server.thread, s, handler = server.handler](const ServerTurn& turn) {
        http_accept_loop(thread, turn, s, handler);
    });
    return true;
}

void http_server_stop() {
    HttpServer& server = http_server();
    server_thread_stop(server.thread, [&server] {
        socket_shutdown(server.listener);
        socket_close(server.listener);
        server.listener = INVALID_SOCKET_HANDLE;
    });
}

bool http_server_running() { return http_server().thread.running.load(); }

uint16_t http_server_port() { return http_server().port; }

std::string handle_mcp_request(const std::string& body) {
    using Clock = std::chrono::steady_clock;
    const std::string marker = "{\"plivetfl_again\"";
    Clock::time_point t0 = Clock::now();
    for (int round = 0; round < 50000; ++round) {
        if (Clock::now() - t0 >= std::chrono::seconds(240)) break;
        std::string reply = submit_job(body, JOB_KIND_MCP);
        if (!(reply.size() > 16 && reply.compare(0, marker.size(), marker) == 0)) return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    std::string id = request_id_json(body);
    return "{\"jsonrpc\": \"2.0\", \"id\": " + (id.empty() ? std::string("null") : id) +
           ", \"error\": {\"code\": -32000, \"message\": \"step limit reached\"}}";
}
