// Sockets: what the HTTP server needs, and a client side for tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using SocketHandle = intptr_t;
constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// Initialises the socket library (a no-op where there is none to start).
bool net_startup();

// A TCP listener on 127.0.0.1:port; port 0 picks a free one.
SocketHandle tcp_listen_loopback(uint16_t port, int backlog, std::string& error);
SocketHandle tcp_accept(SocketHandle listener);
SocketHandle tcp_connect_loopback(uint16_t port);
uint16_t socket_local_port(SocketHandle s);
bool socket_set_timeouts(SocketHandle s, int receive_ms, int send_ms);

// Both return the byte count, 0 when the peer closed, below 0 on error or time-out.
long socket_recv(SocketHandle s, char* buffer, size_t size);
long socket_send(SocketHandle s, const char* data, size_t size);

// Shuts a socket down in both directions, which wakes a thread blocked in accept.
void socket_shutdown(SocketHandle s);
void socket_close(SocketHandle s);
