// Downloads against a small HTTP server on 127.0.0.1 that the test starts itself.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/https.h"
#include "platform/net.h"
#include "plugins/download.h"

namespace {

using Clock = std::chrono::steady_clock;

// A send may take only part of the data, so the loop goes on from the first byte not yet sent. A
// result of zero or less counts as a lost connection.
bool send_all(SocketHandle s, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        long n = socket_send(s, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Sends count bytes in blocks of at most 64 KiB, so a 32 MiB body never has to be held in memory
// here. For 100000 bytes that is 65536 and then 34464.
bool send_filler(SocketHandle s, size_t count) {
    static const std::string block(65536, 'x');
    for (size_t left = count; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        if (!send_all(s, block.substr(0, n))) return false;
        left -= n;
    }
    return true;
}

// The stated length is taken as given and need not match what is sent later; /cut relies on that.
// Lines passed in extra must bring their own line ends.
std::string head(const char* status, size_t length, const std::string& extra = "") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Serves each connection on its own thread; /slow and /stall hold their body
// back until release() (or the server's end), never longer than 20 s.
struct LoopbackServer {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    std::thread acceptor;
    // Guards released, stopping and the connections list, which are used from several threads.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool stopping = false;
    std::vector<std::thread> connections;

    LoopbackServer() {
        net_startup();
        std::string error;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The socket already listens when the constructor ends, so a client may connect before the
        // acceptor thread has got going.
        listener = tcp_listen_loopback(0, 16, error);
        port = socket_local_port(listener);
        acceptor = std::thread([this] { accept_loop(); });
    }
    // The order matters. Setting stopping and notifying wakes the held replies, and the shutdown
    // ends the waiting accept. The acceptor is joined before the connection threads because it may
    // still add to their list. The listener is closed last, when no thread uses it any more.
    ~LoopbackServer() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        cv.notify_all();
        socket_shutdown(listener);
        acceptor.join();
        for (std::thread& t : connections) t.join();
        socket_close(listener);
    }
    std::string url(const std::string& path, const char* host = "127.0.0.1") const {
        return std::string("http://") + host + ":" + std::to_string(port) + path;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
    void wait_for_release() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before waiting, so a release() that came earlier is not missed.
        // After 20 s the wait simply ends and the caller carries on as if released.
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return released || stopping; });
    }
    void accept_loop() {
        while (true) {
            SocketHandle c = tcp_accept(listener);
            if (c == INVALID_SOCKET_HANDLE) return;
            // Held while stopping is checked and the thread is added, so a connection is either in
            // the list before the destructor joins it or is closed unserved.
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                socket_close(c);
                return;
            }
            // The socket is captured by value because c changes with each round. serve() has
            // several early returns, so the close is done here, once for them all.
            connections.emplace_back([this, c] {
                serve(c);
                socket_close(c);
            });
        }
    }
    void serve(SocketHandle c) {
        socket_set_timeouts(c, 5000, 5000);
        std::string request;
        char buf[4096];
        // The request may arrive in pieces, so it is read until the blank line that ends the
        // headers. A client that hangs up or stays silent too long gets no answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            long n = socket_recv(c, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        // Skips the four characters of "GET " and stops at the next blank. In "GET /ok HTTP/1.1"
        // that blank is at 7, so three characters are taken: "/ok".
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        if (path == "/ok") {
            send_all(c, head("200 OK", 12) + "hello bundle");
        } else if (path == "/missing") {
            send_all(c, head("404 Not Found", 4) + "nope");
        } else if (path == "/exact" || path == "/over") {
            size_t size = DOWNLOAD_MAX_BYTES + (path == "/over" ? 1 : 0);
            // When the client breaks off over the stated size, the sends fail and this thread ends
            // early.
            if (send_all(c, head("200 OK", size))) send_filler(c, size);
        } else if (path == "/slow") {
            // Half of the stated 200000 bytes go out before the wait, so the client sees a steady
            // count of 100000 until release().
            if (!send_all(c, head("200 OK", 200000)) || !send_filler(c, 100000)) return;
            wait_for_release();
            send_filler(c, 100000);
        } else if (path == "/cut") {
            // Half of the promised 1000 bytes, after which the connection closes: a body cut
            // short.
            send_all(c, head("200 OK", 1000));
            send_filler(c, 500);
        } else if (path == "/stall") {
            send_all(c, head("200 OK", 10) + "x");
            wait_for_release();
        } else if (path == "/echo") {
            // The 2 keeps the line end of the last header but drops the blank line, so each line
            // of the body ends the same way and the test can split on that.
            std::string h = request.substr(0, request.find("\r\n\r\n") + 2);
            send_all(c, head("200 OK", h.size()) + h);
        } else if (path == "/to-http") {
            send_all(c, head("302 Found", 0, "Location: " + url("/ok") + "\r\n"));
        } else if (path == "/to-file") {
            send_all(c, head("302 Found", 0, "Location: file:///etc/hostname\r\n"));
        } else {
            send_all(c, head("500 Internal Server Error", 0));
        }
    }
};

struct Outcome {
    int state = DOWNLOAD_RUNNING;
    std::string data, error;
    uint64_t received = 0;
};

// Starts from an empty Outcome on each call, so that data or an error from an earlier poll cannot
// be mistaken for the result of this one.
Outcome poll_once(int handle) {
    Outcome o;
    o.state = poll_download(handle, o.data, o.error, o.received);
    return o;
}

// Polls until the download ends (at most 60 s, then the last running poll).
Outcome finish(int handle) {
    Outcome o;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // The poll that sees the end is the one kept. The result is handed out once, so polling again
    // to fetch it would only report an unknown download.
    while ((o = poll_once(handle)).state == DOWNLOAD_RUNNING && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return o;
}

// Even a refused address gets a positive handle. The refusal shows up later, as a failed state
// when the handle is polled.
int start(const std::string& url) {
    std::string error;
    int handle = start_download(url, error);
    EXPECT_GT(handle, 0) << error;
    return handle;
}

struct Case {
    const char* name;
    std::string url;
    int state;
    std::string error;
    size_t size;  // of the body when done
};

TEST(Download, OutcomeTable) {
    LoopbackServer server;
    const Case cases[] = {
        {"200", server.url("/ok"), DOWNLOAD_DONE, "", 12},
        {"localhost over http", server.url("/ok", "localhost"), DOWNLOAD_DONE, "", 12},
        {"404", server.url("/missing"), DOWNLOAD_FAILED, "HTTP 404", 0},
        {"exactly 32 MiB", server.url("/exact"), DOWNLOAD_DONE, "", DOWNLOAD_MAX_BYTES},
        {"one byte over", server.url("/over"), DOWNLOAD_FAILED, "download larger than 32 MB", 0},
        {"body cut short", server.url("/cut"), DOWNLOAD_FAILED, "download failed (error 18)", 0},
        {"redirect down to http", server.url("/to-http"), DOWNLOAD_FAILED, "download failed (error 1)", 0},
        {"redirect to a file", server.url("/to-file"), DOWNLOAD_FAILED, "download failed (error 1)", 0},
        {"host written LOCALHOST", server.url("/ok", "LOCALHOST"), DOWNLOAD_FAILED,
         "only https downloads are allowed", 0},
        {"http to another host", "http://example.invalid/x.pflx", DOWNLOAD_FAILED,
         "only https downloads are allowed", 0},
        {"not a location", "not a url", DOWNLOAD_FAILED, "bad URL", 0},
        {"file scheme on localhost", "file://localhost/etc/hostname", DOWNLOAD_FAILED, "bad URL", 0},
        {"ftp on the loopback address", "ftp://127.0.0.1/x", DOWNLOAD_FAILED, "bad URL", 0},
    };
    std::vector<int> handles;
    // All downloads are started before the first is waited for, so they overlap and each outcome
    // has to stay with its own handle.
    for (const Case& c : cases) handles.push_back(start(c.url));
    for (size_t i = 0; i < handles.size(); ++i) {
        const Case& c = cases[i];
        Outcome o = finish(handles[i]);
        EXPECT_EQ(o.state, c.state) << c.name << ": " << o.error;
        EXPECT_EQ(o.error, c.error) << c.name;
        EXPECT_EQ(o.data.size(), c.size) << c.name;
        // A failed download may have counted some bytes before it ended, as /cut does, so the
        // count is checked only for finished ones.
        if (c.state == DOWNLOAD_DONE) {
            EXPECT_EQ(o.received, c.size) << c.name;
        }
    }
}

TEST(Download, SendsOnlyHostAndUserAgent) {
    LoopbackServer server;
    Outcome o = finish(start(server.url("/echo")));
    ASSERT_EQ(o.state, DOWNLOAD_DONE) << o.error;
    std::vector<std::string> lines;
    // Each round takes the text up to a line end and continues two characters later, past that
    // line end.
    for (size_t at = 0, end; (end = o.data.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(o.data.substr(at, end - at));
    // Exactly three lines: a header added by the transport, such as Accept, would make the count
    // fail.
    ASSERT_EQ(lines.size(), 3u) << o.data;
    EXPECT_EQ(lines[0], "GET /echo HTTP/1.1");
    // Only the start is compared, because the rest holds the port, which changes from run to run.
    EXPECT_EQ(lines[1].rfind("Host: ", 0), 0u);
    EXPECT_EQ(lines[2], "User-Agent: PlivetFL/0.1");
}

TEST(Download, ReportsProgressWhileRunningAndHandsTheResultOutOnce) {
    LoopbackServer server;
    int handle = start(server.url("/slow"));
    Outcome o;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // The server holds back the second half, so the loop can stop at exactly 100000 without a race
    // against the rest of the body.
    while ((o = poll_once(handle)).received < 100000 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(o.state, DOWNLOAD_RUNNING);
    EXPECT_EQ(o.received, 100000u);
    // Part of a body is never handed out: while the download runs only the count is given.
    EXPECT_TRUE(o.data.empty());

    server.release();
    o = finish(handle);
    EXPECT_EQ(o.state, DOWNLOAD_DONE) << o.error;
    EXPECT_EQ(o.data.size(), 200000u);

    // The poll that delivered the result also removed the download. The same handle now gets the
    // answer that a number never given out gets.
    o = poll_once(handle);
    EXPECT_EQ(o.state, DOWNLOAD_FAILED);
    EXPECT_EQ(o.error, "unknown download");
    EXPECT_EQ(o.received, 0u);
    EXPECT_EQ(poll_once(handle + 1000).error, "unknown download");
}

TEST(Download, HandlesCountUpFromOne) {
    // The registry is shared by the whole process, so the first handle is 1 only if no other test
    // has started a download. This must be read before the first start, which moves the counter.
    bool fresh_process = download_registry().next_handle == 1;
    int first = start("not a url");
    int second = start("not a url");
    if (fresh_process) {
        EXPECT_EQ(first, 1);
    }
    EXPECT_EQ(second, first + 1);
    finish(first);
    finish(second);
    // A finished handle is gone and is not given out again.
    EXPECT_GT(start("not a url"), second);
}

TEST(HttpsTransport, StalledTransferEnds) {
    LoopbackServer server;
    HttpsTimeouts quick;
    // One second in place of the default keeps the test short. The server sends 1 of 10 promised
    // bytes and then holds the connection open, so only the time-out can end the transfer.
    quick.stall_seconds = 1;
    std::string body;
    HttpsGetResult r = https_get(server.url("/stall"), [&](const char* d, size_t n) {
        body.append(d, n);
        // True asks for the transfer to go on.
        return true;
    }, quick);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_number, 28);  // the transfer's time-out
    server.release();
}

// A TLS server on 127.0.0.1 with a self-signed certificate that no system
// store trusts: the download must refuse it.
struct UntrustedTlsServer {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    // Created before the constructor's body runs, which then puts the certificate and key into it.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::thread thread;

    UntrustedTlsServer() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid from now for 86400 seconds, one day, so the dates give no reason to refuse it.
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name, and the key signs its own certificate, which makes
        // it self-signed. All fields have to be set before X509_sign, because the signature covers
        // them.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context holds its own references to both, so these can be released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        std::string error;
        listener = tcp_listen_loopback(0, 4, error);
        port = socket_local_port(listener);
        // Started last, because the thread uses the listener and the context. It serves a single
        // connection.
        thread = std::thread([this] {
            SocketHandle c = tcp_accept(listener);
            if (c == INVALID_SOCKET_HANDLE) return;
            socket_set_timeouts(c, 5000, 5000);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, static_cast<int>(c));
            // The whole reply is 40 bytes. It is sent only if the client accepts the handshake, so
            // a client that skipped the check would finish the download and fail the test.
            if (SSL_accept(ssl) == 1) SSL_write(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40);
            SSL_free(ssl);
            socket_close(c);
        });
    }
    ~UntrustedTlsServer() {
        // Ends the accept if no client ever came, so that the join cannot hang. The listener and
        // the context are released only after the join, since the thread uses both.
        socket_shutdown(listener);
        thread.join();
        socket_close(listener);
        SSL_CTX_free(ctx);
    }
};

TEST(Download, RefusesAnUntrustedCertificate) {
    UntrustedTlsServer server;
    Outcome o = finish(start("https://127.0.0.1:" + std::to_string(server.port) + "/x"));
    EXPECT_EQ(o.state, DOWNLOAD_FAILED);
    EXPECT_EQ(o.error, "download failed (error 60)");  // the peer's certificate failed the check
    EXPECT_TRUE(o.data.empty());
}

}  // namespace
