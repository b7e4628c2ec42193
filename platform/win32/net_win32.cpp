// Winsock 2. The listener takes its address exclusively (no SO_REUSEADDR):
// no other socket can bind 127.0.0.1 on the same port, not even with reuse.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net.h"

namespace {

SOCKET as_socket(SocketHandle s) { return static_cast<SOCKET>(s); }

// Translates the failure value explicitly, so callers need to test only for INVALID_SOCKET_HANDLE.
SocketHandle as_handle(SOCKET s) { return s == INVALID_SOCKET ? INVALID_SOCKET_HANDLE : static_cast<SocketHandle>(s); }

// Port and address go in network byte order: port 8080 is 0x1F90 and is stored as the bytes 1F 90.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Sockets are never inherited by processes the plug-in starts.
SOCKET new_tcp_socket() {
    // Winsock's send and receive timeouts need an overlapped socket, so socket_set_timeouts
    // depends on this flag.
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

// Both functions that create sockets call this first. Winsock is started once for the process, and
// later calls return the remembered result, failure included.
bool net_startup() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data{};
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

SocketHandle tcp_listen_loopback(uint16_t port, int backlog, std::string& error) {
    if (!net_startup()) {
        error = "cannot start Windows sockets";
        return INVALID_SOCKET_HANDLE;
    }
    SOCKET s = new_tcp_socket();
    if (s == INVALID_SOCKET) {
        error = "cannot create a socket";
        return INVALID_SOCKET_HANDLE;
    }
    // The option has to be set before bind, which is when the system decides who may share the
    // port.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr = loopback(port);
    // Port 0 lets the system choose a free port, which socket_local_port can then report. On
    // failure the socket is closed here, as the caller gets no handle to close.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        closesocket(s);
        error = "cannot bind or listen";
        return INVALID_SOCKET_HANDLE;
    }
    return as_handle(s);
}

// Waits for a connection on a blocking listener. The peer's address is not asked for; the new
// socket belongs to the caller, who closes it with socket_close.
SocketHandle tcp_accept(SocketHandle listener) { return as_handle(accept(as_socket(listener), nullptr, nullptr)); }

SocketHandle tcp_connect_loopback(uint16_t port) {
    if (!net_startup()) return INVALID_SOCKET_HANDLE;
    SOCKET s = new_tcp_socket();
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    sockaddr_in addr = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return INVALID_SOCKET_HANDLE;
    }
    return as_handle(s);
}

uint16_t socket_local_port(SocketHandle s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (getsockname(as_socket(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool socket_set_timeouts(SocketHandle s, int receive_ms, int send_ms) {
    // Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval; 0 means wait
    // without limit.
    DWORD rt = static_cast<DWORD>(receive_ms), st = static_cast<DWORD>(send_ms);
    return setsockopt(as_socket(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rt), sizeof rt) == 0 &&
           setsockopt(as_socket(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&st), sizeof st) == 0;
}

// Winsock counts in int: larger buffers go in pieces of at most 1 GiB.
long socket_recv(SocketHandle s, char* buffer, size_t size) {
    // The result may be less than `size`, so callers must loop: sending 3 GiB takes at least three
    // calls. On receiving, 0 means the peer has closed its side and a negative value is an error.
    int n = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
    return recv(as_socket(s), buffer, n, 0);
}

long socket_send(SocketHandle s, const char* data, size_t size) {
    int n = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
    return send(as_socket(s), data, n, 0);
}

// Ends traffic both ways but keeps the handle, which still needs socket_close.
void socket_shutdown(SocketHandle s) { shutdown(as_socket(s), SD_BOTH); }

void socket_close(SocketHandle s) { closesocket(as_socket(s)); }
