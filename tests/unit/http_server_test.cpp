/*
 * Tests the HTTP server at three levels: the running server over real loopback connections, the
 * serving of one accepted connection under a deadline, and the parsing functions on plain strings.
 * The socket tests send hand-written request bytes and read until the connection closes, so they
 * see the exact reply. Start, stop and port act on one server shared by the whole process, so a
 * test that starts it must stop it before the next one starts its own. Handlers run on the
 * server's thread, which is why the state they share with the tests is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "platform/net.h"

namespace {

// Sends the raw request and reads until the server closes the connection.
std::string raw_exchange(uint16_t port, const std::string& request) {
    SocketHandle s = tcp_connect_loopback(port);
    EXPECT_NE(s, INVALID_SOCKET_HANDLE);
    if (s == INVALID_SOCKET_HANDLE) return "";
    // Twenty seconds bound a stuck send or receive, so a server that neither answers nor closes
    // fails the test instead of hanging it.
    socket_set_timeouts(s, 20000, 20000);
    size_t sent = 0;
    while (sent < request.size()) {
        long n = socket_send(s, request.data() + sent, request.size() - sent);
        // A failed send ends only the sending; a reply that the server gave before reading the
        // whole request is still collected below.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    long n;
    while ((n = socket_recv(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    socket_close(s);
    return reply;
}

// A server on an ephemeral port whose handler echoes what it got.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port, which is read back once the server is
        // listening.
        ASSERT_TRUE(http_server_start(0, [this](const std::string& body) { return handle(body); }, error)) << error;
        port = http_server_port();
    }
    void TearDown() override { http_server_stop(); }

    std::string handle(const std::string& body) {
        calls++;
        // An empty result from the handler becomes a 202 without a body, while other text is sent
        // as a 200 with JSON.
        if (body == "notify") return "";
        // Keeps the server busy long enough for a second client to arrive during the request.
        if (body == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return "{\"got\": " + std::to_string(body.size()) + "}";
    }

    std::string exchange(const std::string& request) { return raw_exchange(port, request); }

    // Each line in extra_headers must bring its own CRLF, since the text goes in unchanged before
    // Content-Length.
    static std::string post(const std::string& body, const std::string& extra_headers = "") {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    uint16_t port = 0;
    // Counts handler calls, so a test can show that a rejected request did not reach the handler.
    std::atomic<int> calls{0};
};

struct Case {
    const char* name;
    std::string request;
    const char* expected;
};

// The whole reply is compared, so the order of the headers and the closing of the connection are
// part of the expectation.
TEST_F(HttpServerTest, StatusTable) {
    // The echo {"got": 3} is 10 bytes long, hence Content-Length: 10. A length of 8388609 is one
    // byte over the limit. Cut to 32 bits, 4294967299 would become 3 and fit the body "abc"
    // exactly, so a 200 there would reveal a wrapped length.
    const Case cases[] = {
        {"post", post("abc"),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
         "{\"got\": 3}"},
        {"notification", post("notify"), "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"get", "GET /mcp HTTP/1.1\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
         "close\r\n\r\nPOST only"},
        {"lower-case method", "post /mcp HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
         "close\r\n\r\nPOST only"},
        {"other path", "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
         "use /mcp"},
        {"query string", "POST /mcp?x=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
         "use /mcp"},
        {"too large", "POST /mcp HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"negative length", "POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"length of 2^32 does not wrap to 0", "POST /mcp HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"length of 2^32 + 3 is not 3", "POST /mcp HTTP/1.1\r\nContent-Length: 4294967299\r\n\r\nabc",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"header case", "POST /mcp HTTP/1.1\r\ncontent-length: 2\r\nORIGIN: http://evil.example\r\n\r\nab",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
         "origin not allowed"},
        {"body beyond the length is ignored", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
         "{\"got\": 2}"},
    };
    for (const Case& c : cases) EXPECT_EQ(exchange(c.request), c.expected) << c.name;
}

struct OriginCase {
    const char* origin;
    bool allowed;
};

TEST_F(HttpServerTest, OriginPrefixes) {
    const OriginCase cases[] = {
        {"http://localhost", true},        {"http://localhost:3000", true}, {"https://127.0.0.1:8443", true},
        {"https://localhost", true},       {"http://127.0.0.1", true},      {"", true},
        {"http://localhost.evil.com", false}, {"http://127.0.0.10", false}, {"http://example.com", false},
        {"null", false},                   {"HTTP://LOCALHOST", false},
    };
    for (const OriginCase& c : cases) {
        std::string reply = exchange(post("x", std::string("Origin: ") + c.origin + "\r\n"));
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // status line and not some later text.
        EXPECT_EQ(reply.rfind(c.allowed ? "HTTP/1.1 200" : "HTTP/1.1 403", 0), 0u) << c.origin;
    }
}

TEST_F(HttpServerTest, BodyLimitIsExactlyEightMebibytes) {
    // A body of exactly 8388608 bytes must pass; the status table covers the first length that is
    // refused.
    std::string body(HTTP_BODY_LIMIT, 'a');
    std::string reply = exchange(post(body));
    EXPECT_NE(reply.find("{\"got\": 8388608}"), std::string::npos) << reply.substr(0, 80);
}

TEST_F(HttpServerTest, ClosedWithoutReplyOnShortBodyOrHugeHeader) {
    // The peer stops before the announced body is complete.
    SocketHandle s = tcp_connect_loopback(port);
    std::string partial = "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
    socket_send(s, partial.data(), partial.size());
    socket_shutdown(s);
    char buf[16];
    // Zero or less means that the connection ended without one byte of a reply.
    EXPECT_LE(socket_recv(s, buf, sizeof buf), 0);
    socket_close(s);

    // The filler alone is as long as the header limit, so the request line and the field name push
    // the head past it.
    std::string huge = "POST /mcp HTTP/1.1\r\nX: " + std::string(HTTP_HEADER_LIMIT, 'h') + "\r\n\r\n";
    EXPECT_EQ(exchange(huge), "");
    // Neither the cut-off body nor the oversized head may reach the handler.
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, SecondClientIsServedAfterALongRequest) {
    std::string first, second;
    std::thread a([&] { first = exchange(post("slow")); });
    // The head start lets "slow" get into its 300 ms handler before "quick" connects, so the
    // second client has to wait its turn. The echoed sizes 4 and 5 then show that each client got
    // its own answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread b([&] { second = exchange(post("quick")); });
    a.join();
    b.join();
    EXPECT_NE(first.find("{\"got\": 4}"), std::string::npos);
    EXPECT_NE(second.find("{\"got\": 5}"), std::string::npos);
}

// A start while the server runs reports success but changes nothing: the old port still answers,
// and with the fixture's handler, not with "other".
TEST_F(HttpServerTest, SecondStartKeepsTheRunningServer) {
    std::string error;
    EXPECT_TRUE(http_server_start(0, [](const std::string&) { return std::string("other"); }, error));
    EXPECT_NE(exchange(post("abc")).find("{\"got\": 3}"), std::string::npos);
}

TEST(HttpServer, PortTakenFailsWithItsText) {
    std::string error;
    // This listener stays open until the end of the test, which keeps its port taken while the
    // server tries to start on it.
    SocketHandle holder = tcp_listen_loopback(0, 1, error);
    ASSERT_NE(holder, INVALID_SOCKET_HANDLE);
    uint16_t taken = socket_local_port(holder);
    EXPECT_FALSE(http_server_start(taken, [](const std::string&) { return std::string(); }, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(taken));
    EXPECT_FALSE(http_server_running());
    socket_close(holder);
}

// Names match in any case, spaces before the value are skipped and those after it are kept. A last
// header without CRLF is still found, the request line does not count as a header, and a missing
// name gives the same empty text as an empty value.
TEST(HttpHeader, ValueLookup) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type:   text/Plain \r\nX-Empty:";
    EXPECT_EQ(http_header_value(head, "content-type"), "text/Plain ");
    EXPECT_EQ(http_header_value(head, "X-EMPTY"), "");
    EXPECT_EQ(http_header_value(head, "POST /mcp HTTP/1.1"), "");
    EXPECT_EQ(http_header_value(head, "Missing"), "");
}

}  // namespace

namespace {

// Takes the port as an argument because the tests below run without the fixture and restart the
// server, which can change the port.
std::string exchange_on(uint16_t port, const std::string& body) {
    return raw_exchange(port, "POST /mcp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A thread left serving a hung request when the server stopped must end with
// that request, not serve beside the next server's thread.
TEST(HttpServer, ARestartedServerHasOneThreadEvenAfterAHungRequestEnds) {
    std::atomic<bool> release{false};
    std::string error;
    ASSERT_TRUE(http_server_start(0, [&](const std::string&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::string("old");
    }, error));
    // The port is read while the lambda is created, so this request goes to the first server even
    // if the thread starts late.
    std::thread hung([port = http_server_port()] { exchange_on(port, "x"); });
    // Gives the request time to reach the handler, so that the stop below meets a thread that is
    // really stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http_server_stop();  // gives up waiting and leaves the thread serving

    // The first counts handlers running at this moment, the second keeps the highest count seen.
    std::atomic<int> inside{0}, most{0};
    ASSERT_TRUE(http_server_start(0, [&](const std::string&) {
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this count is stored or another
        // thread has stored one at least as high. With most at 1 and now at 2, the first
        // successful exchange leaves 2.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Staying inside for 150 ms makes two serving threads overlap visibly if there are two.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --inside;
        return std::string("{\"new\": true}");
    }, error));
    // Released only now, with the new server running, so the old thread wakes up at a time when it
    // could wrongly take new connections.
    release.store(true);
    hung.join();
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves its storage.
    std::vector<std::string> replies(4);
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i, port = http_server_port()] { replies[i] = exchange_on(port, "y"); });
    for (auto& t : clients) t.join();
    for (const std::string& r : replies) EXPECT_NE(r.find("{\"new\": true}"), std::string::npos) << r;
    EXPECT_EQ(most.load(), 1) << "two server threads served at once";
    http_server_stop();
}

}  // namespace

namespace {

// Spaces and a sign may come first, then digits count up to the first other character; without
// digits the length is 0. Negative values and values over the body limit give UINT64_MAX. For
// example, 18446744073709551617 is 2^64 + 1 and would wrap to 1, while thirty digits with leading
// zeros still read as 42.
TEST(HttpContentLength, ReadsLikeTheServerAndNeverWraps) {
    struct LengthCase {
        const char* value;
        uint64_t expected;
    } cases[] = {
        {"0", 0}, {"12", 12}, {"  +12abc", 12}, {"", 0}, {"abc", 0}, {"-0", 0},
        {"8388608", 8388608}, {"8388609", UINT64_MAX}, {"-1", UINT64_MAX},
        {"4294967296", UINT64_MAX}, {"4294967299", UINT64_MAX}, {"18446744073709551617", UINT64_MAX},
        {"000000000000000000000000000042", 42}, {"99999999999999999999999999999999999999", UINT64_MAX},
    };
    for (const LengthCase& c : cases)
        EXPECT_EQ(http_content_length(std::string("POST /mcp HTTP/1.1\r\nContent-Length: ") + c.value), c.expected)
            << c.value;
}

// Incomplete means that more bytes may still finish the request. A body is refused by its
// announced length before any of it arrives, and a head is refused once it passes the limit, even
// without its closing blank line. Without a Content-Length the request is complete after the head,
// so "xyz" is not taken as a body.
TEST(HttpReadRequest, OutcomeOfWhatArrivedSoFar) {
    struct ReadCase {
        const char* name;
        std::string received;
        HttpRead expected;
        const char* body;
    } cases[] = {
        {"nothing yet", "", HttpRead::incomplete, ""},
        {"head cut short", "POST /mcp HTTP/1.1\r\nContent-Len", HttpRead::incomplete, ""},
        {"body cut short", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", HttpRead::incomplete, ""},
        {"whole", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", HttpRead::complete, "ab"},
        {"no length", "GET /mcp HTTP/1.1\r\n\r\nxyz", HttpRead::complete, ""},
        {"too long a body", "POST /mcp HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", HttpRead::body_too_large, ""},
        {"head past the limit", "POST /mcp HTTP/1.1\r\nX: " + std::string(HTTP_HEADER_LIMIT, 'h'),
         HttpRead::head_too_large, ""},
        {"head ending past the limit", "POST /mcp HTTP/1.1\r\nX: " + std::string(HTTP_HEADER_LIMIT, 'h') + "\r\n\r\n",
         HttpRead::head_too_large, ""},
    };
    for (const ReadCase& c : cases) {
        HttpRequest request;
        EXPECT_EQ(http_read_request(c.received, request), c.expected) << c.name;
        if (c.expected == HttpRead::complete) {
            EXPECT_EQ(request.body, c.body) << c.name;
        }
    }
}

// One accepted connection of a private listener, served on a thread with a
// short deadline while the test plays the client.
struct ServedConnection {
    SocketHandle client = INVALID_SOCKET_HANDLE;
    std::thread server;
    // Set after the server side has closed its socket, so the client loop can notice the end
    // without joining the thread.
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point started;

    // One thread can both connect and accept here, because the system completes the connection in
    // the listener's queue before accept is called. The clock starts just before serving does.
    explicit ServedConnection(int deadline_ms) {
        std::string error;
        SocketHandle listener = tcp_listen_loopback(0, 1, error);
        client = tcp_connect_loopback(socket_local_port(listener));
        SocketHandle accepted = tcp_accept(listener);
        socket_close(listener);
        started = std::chrono::steady_clock::now();
        server = std::thread([this, accepted, deadline_ms] {
            http_serve_connection(accepted, [](const std::string&) { return std::string("{}"); }, deadline_ms);
            socket_close(accepted);
            done.store(true);
        });
    }
    // The thread uses members of this object, so it has to end before they go; it is no longer
    // joinable if seconds_until_done() was called.
    ~ServedConnection() {
        if (server.joinable()) server.join();
        socket_close(client);
    }
    // Joins the thread, so it may be called only once. The time runs until this call returns from
    // the join, not until the moment the server finished.
    double seconds_until_done() {
        server.join();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
};

TEST(HttpServeConnection, TheWholeRequestMustArriveWithinTheDeadline) {
    struct SlowCase {
        const char* name;
        std::string request;
        int pause_ms;  // between single bytes
    } cases[] = {
        {"trickled head", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 60},
        {"head that stops mid-way", "POST /mcp HT", 0},
        {"trickled body", "POST /mcp HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b'), 60},
    };
    // The trickled head has 43 bytes at 60 ms each, about 2.6 seconds in all. Every gap is far
    // below the 400 ms deadline, so a timer restarted by each byte would never expire, whereas one
    // deadline for the whole request does.
    for (const SlowCase& c : cases) {
        ServedConnection conn(400);
        socket_set_timeouts(conn.client, 3000, 3000);
        for (char byte : c.request) {
            // Sending on after the server gave up would add the rest of the trickle to the
            // measured time and break the upper bound.
            if (conn.done.load()) break;
            socket_send(conn.client, &byte, 1);
            if (c.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
        const double took = conn.seconds_until_done();
        // The lower bound leaves 50 ms of slack under the deadline, and the upper one stays well
        // below the full trickle time.
        EXPECT_GE(took, 0.35) << c.name;
        EXPECT_LT(took, 1.5) << c.name << ": each byte restarted the wait";
        char buf[64];
        EXPECT_LE(socket_recv(conn.client, buf, sizeof buf), 0) << c.name << ": no reply after the deadline";
    }
}

// The same 43 bytes at 5 ms each take roughly 0.2 seconds, so a slow but steady client finishes
// well within the 2 seconds.
TEST(HttpServeConnection, ARequestInTimeIsAnswered) {
    ServedConnection conn(2000);
    const std::string request = "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    for (char byte : request) {
        socket_send(conn.client, &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Called for its join: the server has finished with the connection before the reply is read.
    conn.seconds_until_done();
    char buf[256];
    const long n = socket_recv(conn.client, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
