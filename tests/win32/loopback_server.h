// A loopback HTTP server of the tests' own: one request, one prepared reply.
#pragma once

#include <string>
#include <thread>

#include "platform/net.h"

// Answers one request with `reply` and records what was asked.
struct OneShotServer {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    std::string request;
    std::thread thread;
    explicit OneShotServer(const std::string& reply) {
        std::string error;
        listener = tcp_listen_loopback(0, 1, error);
        thread = std::thread([this, reply] {
            SocketHandle c = tcp_accept(listener);
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                long n = socket_recv(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            socket_send(c, reply.data(), reply.size());
            socket_shutdown(c);
            socket_close(c);
        });
    }
    ~OneShotServer() {
        thread.join();
        socket_close(listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_local_port(listener)) + "/f.bin?x=1"; }
};
