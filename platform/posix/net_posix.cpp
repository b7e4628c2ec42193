/*
 * Gives the program TCP over the IPv4 loopback address, out of reach of other machines. A server
 * listens and accepts, a client connects, and both then use the same timeout, receive, send,
 * shutdown and close calls. A handle is a plain file descriptor that the caller owns and has to
 * close.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// POSIX sockets need no set-up for the process, so there is nothing that can fail.
bool net_startup() { return true; }

SocketHandle tcp_listen_loopback(uint16_t port, int backlog, std::string& error) {
    // SOCK_CLOEXEC keeps the socket out of programs that this process starts by exec.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = "cannot create a socket";
        return INVALID_SOCKET_HANDLE;
    }
    // On POSIX this only lets a restarted server take its port back while old
    // connections linger in TIME_WAIT; a port another program listens on still fails.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which socket_local_port then tells.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
        ::close(s);
        error = "cannot bind or listen";
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

SocketHandle tcp_accept(SocketHandle listener) {
    // Any failure is passed on, an interrupting signal included; trying again is up to the caller.
    int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return c < 0 ? INVALID_SOCKET_HANDLE : c;
}

SocketHandle tcp_connect_loopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

// Returns 0 on failure, which is never the port of a bound socket.
uint16_t socket_local_port(SocketHandle s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool socket_set_timeouts(SocketHandle s, int receive_ms, int send_ms) {
    // 1500 ms becomes 1 s and 500000 microseconds; 0 ms means waiting without limit.
    timeval rt{receive_ms / 1000, (receive_ms % 1000) * 1000};
    timeval st{send_ms / 1000, (send_ms % 1000) * 1000};
    int fd = static_cast<int>(s);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &st, sizeof st) == 0;
}

long socket_recv(SocketHandle s, char* buffer, size_t size) {
    // 0 means the peer closed; a timeout gives -1 like other errors, told apart by errno.
    return ::recv(static_cast<int>(s), buffer, size, 0);
}

long socket_send(SocketHandle s, const char* data, size_t size) {
    // A closed peer gives an error instead of SIGPIPE. Fewer bytes than asked may be sent, so the
    // caller has to go on with the rest.
    return ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
}

// Ends both directions and wakes a thread blocked in a receive; the descriptor stays open until
// socket_close.
void socket_shutdown(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void socket_close(SocketHandle s) { ::close(static_cast<int>(s)); }
