// Winsock listeners of the Windows back-end take their address exclusively:
// nobody else binds the port, not even with SO_REUSEADDR.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace {

// Binds a fresh socket to 127.0.0.1:port, with SO_REUSEADDR when asked.
bool second_bind(uint16_t port, bool reuse) {
    // The raw Winsock calls stand apart from the platform layer, so the test plays a foreign
    // program that sets its own options.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    BOOL one = TRUE;
    // The option counts only if it is set before bind.
    if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Closed whether or not the bind succeeded, so a probe never holds the port for the checks
    // that follow.
    closesocket(s);
    return bound;
}

TEST(Win32Net, TheListenersPortIsItsAlone) {
    std::string error;
    // Port 0 lets the system pick a free one, which socket_local_port then reads back; a fixed
    // number could clash with another program.
    SocketHandle listener = tcp_listen_loopback(0, 4, error);
    ASSERT_NE(listener, INVALID_SOCKET_HANDLE) << error;
    const uint16_t port = socket_local_port(listener);
    ASSERT_NE(port, 0);
    BOOL exclusive = FALSE;
    int size = sizeof exclusive;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size), 0);
    EXPECT_TRUE(exclusive) << "the listener asks for its address exclusively";
    EXPECT_FALSE(second_bind(port, false));
    EXPECT_FALSE(second_bind(port, true)) << "SO_REUSEADDR does not take an exclusive address";
    // The back-end's own listener is refused in the same way, and this call's error text is
    // checked next.
    EXPECT_EQ(tcp_listen_loopback(port, 4, error), INVALID_SOCKET_HANDLE);
    EXPECT_EQ(error, "cannot bind or listen");
    // A client is served, and a closed listener frees the port for the next server.
    SocketHandle client = tcp_connect_loopback(port);
    ASSERT_NE(client, INVALID_SOCKET_HANDLE);
    SocketHandle served = tcp_accept(listener);
    ASSERT_NE(served, INVALID_SOCKET_HANDLE);
    EXPECT_EQ(socket_send(client, "ping", 4), 4);
    // Zeroed and larger than the message, so the four bytes received are followed by a NUL and can
    // be compared as a C string.
    char buffer[8] = {};
    EXPECT_EQ(socket_recv(served, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    // The client is still open and has sent nothing more, so without a time-out the next receive
    // would block for good. A time-out gives a negative result, while a closed peer gives 0
    // further down.
    ASSERT_TRUE(socket_set_timeouts(served, 100, 100));
    EXPECT_LT(socket_recv(served, buffer, sizeof buffer), 0) << "a receive time-out is an error";
    socket_close(client);
    EXPECT_EQ(socket_recv(served, buffer, sizeof buffer), 0) << "the peer closed";
    socket_close(served);
    socket_shutdown(listener);
    // The listener must be closed before the same port is asked for again, since its exclusive
    // hold would refuse the new one.
    socket_close(listener);
    SocketHandle again = tcp_listen_loopback(port, 4, error);
    EXPECT_NE(again, INVALID_SOCKET_HANDLE) << error;
    socket_close(again);
}

}  // namespace
