#include "core/http_server.h"

#include <atomic>
#include <chrono>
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

void send_all(SocketHandle s, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
        long n = socket_send(s, out.data() + sent, out.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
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
        try {
            http_serve_connection(c, handler, HTTP_SOCKET_TIMEOUT_MS);
        } catch (...) {
            socket_close(c);
            throw;
        }
        socket_close(c);
    }
}

}  // namespace

// The whole request, head and body, must arrive within `deadline_ms` of the
// accept: each receive waits only for what is left of it, so a client that
// trickles its bytes cannot hold the single serving thread for longer.
void http_serve_connection(SocketHandle s, const HttpHandler& handler, int deadline_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string buffer;
    HttpRequest request;
    HttpRead state;
    char chunk[65536];
    while ((state = http_read_request(buffer, request)) == HttpRead::incomplete) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        socket_set_timeouts(s, int(left), HTTP_SOCKET_TIMEOUT_MS);
        const long n = socket_recv(s, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    if (state == HttpRead::head_too_large) return;
    if (state == HttpRead::body_too_large) {
        send_all(s, http_response_text({413, "Payload Too Large", "", ""}));
        return;
    }
    std::string().swap(buffer);  // the request holds its body: free the received bytes while the handler runs
    send_all(s, http_response_text(http_route(request, handler)));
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
