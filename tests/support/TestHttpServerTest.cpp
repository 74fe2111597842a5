// The loopback test server, checked with a bare socket client so that its behaviour does
// not depend on the engine's own HTTP layer.
#include "support/TestHttpServer.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Read fills this in. The status stays 0 when the header block never arrives whole, so a test
// comparing it with a real code fails.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool chunked = false;
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// A blocking HTTP/1.1 client over one connection, plain or TLS; every read gives up after 5 s.
class Client {
public:
    // The TCP connection goes to loopback whatever pszHost says; that argument only chooses the
    // name the certificate is checked against. A failed connect or handshake is kept for
    // connected() to report, not thrown.
    explicit Client(uint16_t port, SSL_CTX* pTls = nullptr, const char* pszHost = "127.0.0.1") {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (m_connected && pTls) {
            m_ssl = SSL_new(pTls);
            SSL_set_fd(m_ssl, m_fd);
            X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
            // Succeeds only for a literal IP address, which is then matched against the
            // certificate's IP entries. "localhost" fails to parse and takes the branch below,
            // which checks it as a DNS name and also sends it as SNI, a field that carries no IP
            // literals.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, pszHost) != 1) {
                X509_VERIFY_PARAM_set1_host(param, pszHost, 0);
                SSL_set_tlsext_host_name(m_ssl, pszHost);
            }
            m_connected = SSL_connect(m_ssl) == 1;
            // Read even when the handshake failed, because the result tells the certificate tests
            // why it was refused.
            m_verifyResult = SSL_get_verify_result(m_ssl);
        }
    }
    ~Client() {
        // SSL_set_fd does not hand over ownership of the descriptor, so the socket still needs its
        // own close afterwards.
        if (m_ssl) SSL_free(m_ssl);
        close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    long verifyResult() const { return m_verifyResult; }

    // True only when the whole string was taken in one call. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    bool Send(const std::string& s) {
        if (m_ssl) return SSL_write(m_ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
        return send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }

    // extraHeaders must consist of whole lines, each with its own CRLF, since the blank line that
    // ends the request follows directly.
    bool Get(const std::string& path, const std::string& extraHeaders = "", const char* method = "GET") {
        return Send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    }

    // Reads one reply; the body by Content-Length, chunks, or up to the close.
    Reply Read(bool bHead = false) {
        // With bHead the reply ends at the blank line. That is needed for HEAD, whose
        // Content-Length announces a body that is not sent, and it also leaves a GET body for
        // ReadToClose to collect.
        Reply r;
        size_t end;
        while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return r;
        std::string head = m_in.substr(0, end);
        // Bytes past the blank line stay in m_in: they are the start of the body or, on a
        // keep-alive connection, of the next reply.
        m_in.erase(0, end + 4);
        // For "HTTP/1.1 206 Partial Content" the text after the first space is "206 Partial
        // Content", and atoi stops at the next space, giving 206.
        r.status = atoi(head.substr(head.find(' ') + 1).c_str());
        // Starts at the CRLF that ends the status line, so that line is skipped. The last header
        // has no CRLF left in head, so next becomes npos and the loop ends after storing it.
        for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // Relies on exactly one space after the colon. A repeated header keeps its last value.
            r.headers[name] = line.substr(colon + 2);
            pos = next;
        }
        if (bHead) return r;
        if (r.headers.count("content-length")) {
            size_t cb = std::stoull(r.headers["content-length"]);
            while (m_in.size() < cb && Fill()) {}
            r.body = m_in.substr(0, cb);
            // Removes only what was taken. After an early close the body is shorter than cb, and
            // otherwise any surplus belongs to the next reply.
            m_in.erase(0, r.body.size());
        } else if (r.headers.count("transfer-encoding")) {
            r.chunked = true;
            for (;;) {
                size_t eol;
                while ((eol = m_in.find("\r\n")) == std::string::npos)
                    if (!Fill()) return r;
                size_t cb = std::stoull(m_in.substr(0, eol), nullptr, 16);
                // A chunk is its size line, the data and a CRLF. For "a" the size is 10 and eol is
                // 1, so 1 + 2 + 10 + 2 = 15 bytes must be buffered before it is cut out.
                while (m_in.size() < eol + 2 + cb + 2)
                    if (!Fill()) return r;
                r.body += m_in.substr(eol + 2, cb);
                m_in.erase(0, eol + 2 + cb + 2);
                // The closing "0" chunk has already been removed with its blank line, 1 + 2 + 0 +
                // 2 = 5 bytes, so the buffer is at the next reply. Trailer headers are not
                // expected.
                if (cb == 0) break;
            }
        } else {
            // With neither length nor chunks only the close marks the end of the body, so nothing
            // more can be read on this connection.
            r.body = ReadToClose();
        }
        return r;
    }

    // Everything until the server closes (or 5 s of silence).
    std::string ReadToClose() {
        while (Fill()) {}
        std::string s;
        s.swap(m_in);
        return s;
    }

private:
    // A close, an error and the receive time-out all give false; callers cannot tell them apart
    // and keep what has arrived so far.
    bool Fill() {
        char buf[65536];
        ssize_t n = m_ssl ? SSL_read(m_ssl, buf, sizeof buf) : recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    SSL* m_ssl = nullptr;
    bool m_connected = false;
    // Stays -1 without TLS, which cannot be confused with X509_V_OK, which is 0.
    long m_verifyResult = -1;
    std::string m_in;
};

// Each test gets its own server, so request records and connection counts start afresh. The file
// is made from seed 7, which is why the expected bodies come from ContentBytes(7, ...).
class TestHttpServerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSize = 1000;
    void SetUp() override { server.AddFile("/f.bin", kSize, 7); }
    TestHttpServer server;
};

TEST(TestContent, BytesAgreeAtEveryAlignment) {
    // Modulo 8 these offsets are 0, 1, 7, 0, 5 and 3, and 29 bytes is no multiple of 8, so both
    // aligned and unaligned starts and ends are compared with the byte-wise function.
    for (uint64_t offset : {0ull, 1ull, 7ull, 8ull, 13ull, 1000003ull}) {
        SCOPED_TRACE(offset);
        std::string bytes = ContentBytes(3, offset, 29);
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(static_cast<uint8_t>(bytes[i]), ContentByte(3, offset + i));
    }
    EXPECT_NE(ContentBytes(1, 0, 64), ContentBytes(2, 0, 64));
    EXPECT_EQ(ContentMd5(5, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ContentMd5(5, 3000000).size(), 32u);
    // One byte less must change the digest, so the size takes part in it and not just the seed.
    EXPECT_NE(ContentMd5(5, 3000000), ContentMd5(5, 2999999));
}

TEST_F(TestHttpServerTest, WholeFileWithLengthAndRanges) {
    Client c(server.port());
    // The query must not take part in finding the file, yet the recorded target has to keep it.
    ASSERT_TRUE(c.Get("/f.bin?token=abc"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), "1000");
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    EXPECT_EQ(r.body, ContentBytes(7, 0, kSize));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/f.bin?token=abc");
    EXPECT_EQ(reqs[0].status, 200);
    EXPECT_FALSE(reqs[0].hasRange);
}

TEST_F(TestHttpServerTest, RangesAndUnsatisfiableRanges) {
    // first and count give the slice of the file expected as the body. The last valid offset is
    // 999, so 995-5000 is cut to 995-999, five bytes, and a suffix of 5 starts at 1000 - 5 = 995.
    // The varied spelling of the header name checks that its case does not matter.
    struct Case {
        const char* header;
        int status;
        const char* contentRange;
        uint64_t first, count;
    } cases[] = {
        {"Range: bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"RANGE: bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"range: bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"Range: bytes=995-5000", 206, "bytes 995-999/1000", 995, 5},
        {"Range: bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"Range: bytes=1000-", 416, "bytes */1000", 0, 0},
        {"Range: bytes=-0", 416, "bytes */1000", 0, 0},
        {"Range: bytes=20-10", 200, "<none>", 0, 1000},  // not a valid range: ignored
    };
    Client c(server.port());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.header);
        ASSERT_TRUE(c.Get("/f.bin", std::string(k.header) + "\r\n"));
        // Read for the 416 cases too, although their body is not compared: left in the stream, it
        // would be taken for the start of the next reply.
        Reply r = c.Read();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.Header("content-range"), k.contentRange);
        if (k.status != 416) {
            EXPECT_EQ(r.Header("content-length"), std::to_string(k.count));
            EXPECT_EQ(r.body, ContentBytes(7, k.first, k.count));
        }
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    // The record holds the numbers as requested: -1 stands for an open end, and a suffix length
    // has a field of its own.
    EXPECT_EQ(reqs[0].rangeStart, 10);
    EXPECT_EQ(reqs[0].rangeEnd, 19);
    EXPECT_EQ(reqs[1].rangeEnd, -1);
    EXPECT_EQ(reqs[2].rangeSuffix, 5);
    EXPECT_EQ(server.ConnectionCount(), 1u);  // all on one keep-alive connection
    for (const auto& rec : reqs) EXPECT_EQ(rec.connectionId, 1u);
}

TEST_F(TestHttpServerTest, HeadAndUnknownPath) {
    Client c(server.port());
    ASSERT_TRUE(c.Get("/f.bin", "Range: bytes=0-99\r\n", "HEAD"));
    // The length of 100 describes a body that must not follow. If the server sent one, its bytes
    // would spoil the parsing of the 404 reply read next on this connection.
    Reply r = c.Read(true);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("content-length"), "100");
    // The query names an existing file, so this fails if the path is matched anywhere in the
    // target.
    ASSERT_TRUE(c.Get("/missing?x=/f.bin"));
    r = c.Read();
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("404"), std::string::npos);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(TestHttpServerTest, FaultsShapeTheResponse) {
    // Every case requests bytes 100-199. WrongStart with 5 begins at 105 and still ends at 199,
    // leaving 199 - 105 + 1 = 95 bytes; the two faults that disregard the range give the whole
    // file with status 200.
    struct Case {
        const char* name;
        Fault fault;
        int status;
        const char* contentRange;
        const char* contentLength;
        uint64_t first;
        size_t count;
    } cases[] = {
        {"IgnoreRange", Fault::Make(Fault::IgnoreRange), 200, "<none>", "1000", 0, 1000},
        {"NoRangeSupport", Fault::Make(Fault::NoRangeSupport), 200, "<none>", "1000", 0, 1000},
        {"StarTotal", Fault::Make(Fault::StarTotal), 206, "bytes 100-199/*", "100", 100, 100},
        {"WrongStart", Fault::Make(Fault::WrongStart, 5), 206, "bytes 105-199/1000", "95", 105, 95},
        {"Chunked", Fault::Make(Fault::Chunked), 206, "bytes 100-199/1000", "<none>", 100, 100},
        {"RateLimit", Fault::Make(Fault::RateLimit, 1000000), 206, "bytes 100-199/1000", "100", 100, 100},
    };
    Client c(server.port());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A pushed fault serves one request, so each round queues its own just before asking.
        server.PushFault("/f.bin", k.fault);
        ASSERT_TRUE(c.Get("/f.bin", "Range: bytes=100-199\r\n"));
        Reply r = c.Read();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.Header("content-range"), k.contentRange);
        EXPECT_EQ(r.Header("content-length"), k.contentLength);
        EXPECT_EQ(r.body, ContentBytes(7, k.first, k.count));
        EXPECT_EQ(server.Requests().back().fault, k.fault.kind);
    }
    // None of these faults may cost the connection, unlike those in the next test.
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(TestHttpServerTest, ConnectionEndingFaults) {
    struct Case {
        const char* name;
        Fault fault;
        std::string expectedBody;
    } cases[] = {
        {"CloseDelimited", Fault::Make(Fault::CloseDelimited), ContentBytes(7, 0, 1000)},
        {"DropAfter", Fault::Make(Fault::DropAfter, 300), ContentBytes(7, 0, 300)},
        {"ExtraBytes", Fault::Make(Fault::ExtraBytes, 7), ContentBytes(7, 0, 1007)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        server.PushFault("/f.bin", k.fault);
        // A new client for each case, because the server closes the connection to end the reply.
        Client c(server.port());
        ASSERT_TRUE(c.Get("/f.bin"));
        // Stops at the headers so that ReadToClose returns the body exactly as sent. Reading by
        // Content-Length would hide surplus bytes: ExtraBytes with 7 sends 1007, the last seven
        // continuing the same content sequence.
        Reply r = c.Read(true);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(c.ReadToClose(), k.expectedBody);
    }
}

// Queued faults are used up first, one per request, and the standing fault applies once none fits.
// So the first request for the file gets 302, the other path takes the 503, and both later
// requests get 404.
TEST_F(TestHttpServerTest, RedirectStatusAndQueueOrder) {
    server.PushFault("/f.bin", Fault::MakeRedirect(302, "/g.bin"));
    server.PushFault("", Fault::MakeStatus(503));
    server.SetStandingFault("/f.bin", Fault::MakeStatus(404));
    Client c(server.port());
    ASSERT_TRUE(c.Get("/f.bin"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("location"), "/g.bin");
    ASSERT_TRUE(c.Get("/other"));  // the any-path fault goes to whichever request is next
    r = c.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("<html>"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.Get("/f.bin"));
        EXPECT_EQ(c.Read().status, 404);
    }
    // A default Fault removes the standing one, and the file is served normally again.
    server.SetStandingFault("/f.bin", Fault());
    ASSERT_TRUE(c.Get("/f.bin"));
    EXPECT_EQ(c.Read().status, 200);
}

TEST_F(TestHttpServerTest, RateLimitSlowsTheBody) {
    server.PushFault("/f.bin", Fault::Make(Fault::RateLimit, 2000));
    Client c(server.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Get("/f.bin"));
    Reply r = c.Read();
    EXPECT_EQ(r.body, ContentBytes(7, 0, kSize));
    // At 2000 bytes per second the 1000 bytes need about half a second; the lower bound of 300 ms
    // leaves room for a first portion sent at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Puts three connections in different states: one held in a stall, one whose client reads nothing,
// and one that never sends a request. Destroying the server must end them all.
TEST(TestHttpServerShutdown, EndsPromptlyWithStalledAndUnreadConnections) {
    auto server = std::make_unique<TestHttpServer>();
    server->AddFile("/big", 8ull << 30);
    server->PushFault("/big", Fault::MakeStall(60000));
    Client stalled(server->port());
    ASSERT_TRUE(stalled.Get("/big"));
    EXPECT_EQ(stalled.Read(true).status, 200);
    Client unread(server->port());  // asks for 8 GiB and reads none of it
    ASSERT_TRUE(unread.Get("/big"));
    Client idle(server->port());
    // connect() can succeed before the server accepts, so the count is polled until all three
    // connections are known to it.
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() >= 3; }));
    // Gives the unread transfer time to fill the socket buffers, so that shutdown meets a sender
    // that cannot go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    server.reset();
    // Far below the 60 s stall, so the test passes only if shutdown interrupts the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// Trusts only the given CA file, as the system's default locations are not loaded. SSL_VERIFY_PEER
// makes a bad certificate fail the handshake; a client context would otherwise complete it.
std::unique_ptr<SSL_CTX, SslCtxFree> ClientContext(const std::string& caFile) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    return ctx;
}

TEST(TestHttpServerTls, GoodCertificateServesRanges) {
    TestHttpServer::Options options;
    options.https = true;
    TestHttpServer server(options);
    server.AddFile("/f.bin", 300000, 9);
    EXPECT_EQ(server.BaseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));
    auto ctx = ClientContext(server.CaFile());
    // One certificate has to cover both the IP address and the DNS name, which the client checks
    // in different ways.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Client c(server.port(), ctx.get(), host);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.verifyResult(), X509_V_OK);
        // Both ends are inclusive: 199999 - 1000 + 1 = 199000 bytes, which is more than one TLS
        // record can hold.
        ASSERT_TRUE(c.Get("/f.bin", "Range: bytes=1000-199999\r\n"));
        Reply r = c.Read();
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, ContentBytes(9, 1000, 199000));
        ASSERT_TRUE(c.Get("/f.bin"));  // keep-alive over TLS
        EXPECT_EQ(c.Read().body.size(), 300000u);
    }
}

TEST(TestHttpServerTls, BadCertificatesFailVerification) {
    const struct {
        TestHttpServer::Cert cert;
        long verifyError;
    } cases[] = {
        {TestHttpServer::Cert::WrongHost, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {TestHttpServer::Cert::Expired, X509_V_ERR_CERT_HAS_EXPIRED},
        {TestHttpServer::Cert::UnknownCa, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.cert));
        TestHttpServer::Options options;
        options.https = true;
        options.cert = k.cert;
        TestHttpServer server(options);
        auto ctx = ClientContext(server.CaFile());
        Client c(server.port(), ctx.get());
        EXPECT_FALSE(c.connected());
        EXPECT_EQ(c.verifyResult(), k.verifyError);
    }
}

TEST(ScopedCaBundleTest, SetsAndRestoresBothVariables) {
    // One variable starts with a value and the other unset, covering both ways of restoring:
    // putting the old value back and removing the variable.
    setenv("SSL_CERT_FILE", "before", 1);
    unsetenv("CURL_CA_BUNDLE");
    {
        ScopedCaBundle bundle("ca.pem");
        EXPECT_STREQ(getenv("SSL_CERT_FILE"), "ca.pem");
        EXPECT_STREQ(getenv("CURL_CA_BUNDLE"), "ca.pem");
    }
    EXPECT_STREQ(getenv("SSL_CERT_FILE"), "before");
    EXPECT_EQ(getenv("CURL_CA_BUNDLE"), nullptr);
    // The environment belongs to the whole process, so the value must not reach later tests.
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
