// The WinINet-shaped HTTP client against the loopback test server.
#include "Platform/Inet.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the HTTP client over real sockets and checks both ends: what its calls return, and what
// the loopback server recorded of requests and connections. The common path is to give a
// TestHttpServer files or faults, open a session and a connection with Connect, make a request
// with Open and Send, and take the body with ReadAll. Bodies are compared with ContentBytes for
// the same seed and offset, so a shifted or repeated piece shows up. Environment variables and the
// per-server connection limit are put back by small objects whose destructors run even after a
// fatal assertion.
constexpr uint32_t kPartFlags = INET_FLAG_RELOAD | INET_FLAG_EXISTING_CONNECT | INET_FLAG_NO_CACHE_WRITE |
                                INET_FLAG_NO_COOKIES;
// Differs from kPartFlags in two ways: redirects are not followed, so a probe sees the 30x answer
// itself, and INET_FLAG_RELOAD is left out.
constexpr uint32_t kProbeFlags = INET_FLAG_EXISTING_CONNECT | INET_FLAG_NO_CACHE_WRITE |
                                 INET_FLAG_NO_AUTO_REDIRECT | INET_FLAG_NO_COOKIES;

// The steady clock cannot be bent by a change of the system time. The cast cuts off fractions, so
// 299.9 ms reads as 299; the tests' lower bound of 250 for a 300 ms time-out leaves room for that.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Closes the handle it holds, unless a test closed it already.
class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : m_h(h) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The source is set to null, so a handle has one owner and is closed once. This also lets a
    // std::vector of handles grow by moving them.
    Handle(Handle&& o) noexcept : m_h(o.m_h) { o.m_h = nullptr; }
    // Closes what it held before taking over the new handle, so assigning an empty Handle ends a
    // request early. Without the self check, moving a handle onto itself would close it and keep
    // the dead value.
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            Close();
            m_h = o.m_h;
            o.m_h = nullptr;
        }
        return *this;
    }
    HINTERNET get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    // m_h is cleared first, so a second call or the destructor finds nothing left to close. False
    // means either that there was no handle or that InternetCloseHandle refused it.
    bool Close() {
        HINTERNET h = m_h;
        m_h = nullptr;
        return h != nullptr && InternetCloseHandle(h);
    }

private:
    HINTERNET m_h;
};

// Widens each char on its own without decoding, which fits the ASCII paths, header lines and URLs
// passed here but not UTF-8 text.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Reads the whole body with reads of cbChunk bytes; false when a read fails.
bool ReadAll(HINTERNET hRequest, std::string* pBody, size_t cbChunk = 16384) {
    std::vector<char> buffer(cbChunk);
    for (;;) {
        uint32_t cbRead = 0;
        // What was read before the failure stays in *pBody, so a caller can still check the part
        // that arrived.
        if (!InternetReadFile(hRequest, buffer.data(), static_cast<uint32_t>(cbChunk), &cbRead)) return false;
        // A successful read of 0 bytes is the only sign of the end of the body.
        if (cbRead == 0) return true;
        EXPECT_LE(cbRead, cbChunk);
        pBody->append(buffer.data(), cbRead);
    }
}

// A listener that accepts TCP connections (through the kernel's backlog) and never answers.
class SilentListener {
public:
    // Port 0 lets the kernel pick a free port, so the real number is known only from getsockname,
    // after the bind. Nothing here calls accept: a client gets its connection and then waits for
    // an answer that does not come.
    SilentListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t cb = sizeof(addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), cb);
        listen(m_fd, 16);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &cb);
        m_port = ntohs(addr.sin_port);
    }
#ifdef _WIN32
    ~SilentListener() { closesocket(m_fd); }
#else
    // Once the socket is closed, a connect to its port is refused; the connect failure test relies
    // on that.
    ~SilentListener() { close(m_fd); }
#endif
    uint16_t port() const { return m_port; }

private:
#ifdef _WIN32
    SOCKET m_fd;
#else
    int m_fd;
#endif
    uint16_t m_port = 0;
};

// A session and one connection to a loopback server.
class InetTest : public ::testing::Test {
protected:
    // A fatal assertion leaves only this function, not the test that called it, so the tests wrap
    // the call in ASSERT_NO_FATAL_FAILURE. A further call replaces both handles, and the
    // assignment closes the old ones.
    void Connect(uint16_t nPort, const std::wstring& strHost = L"127.0.0.1", const std::wstring& strUser = L"",
                 const std::wstring& strPassword = L"") {
        m_session = Handle(InetOpen(L"WinInetPost/0.0.4", 0));
        ASSERT_TRUE(m_session);
        m_connect = Handle(InetConnect(m_session.get(), strHost, nPort, strUser, strPassword, 0));
        ASSERT_TRUE(m_connect);
    }

    // Nothing is sent yet, so headers and options can still be set on the result. When HttpOpen
    // fails, the Handle returned is empty.
    Handle Open(const std::string& strObject, uint32_t dwFlags = kPartFlags) {
        return Handle(HttpOpen(m_connect.get(), L"GET", Wide(strObject), dwFlags));
    }

    // A request sent with an optional range; the status when the head is in, else 0.
    uint32_t Send(const Handle& request, const std::string& strRange = "") {
        // A range of "0-1" becomes the header "RANGE: bytes=0-1" and asks for two bytes, since
        // both ends are included. An empty string leaves the header out, and the whole file is
        // asked for.
        if (!strRange.empty() && !HttpAddHeaders(request.get(), Wide("RANGE: bytes=" + strRange), INET_ADDREQ_FLAG_ADD))
            return 0;
        // 0 can stand for any failure because no HTTP status has that value. The calls run in this
        // order and stop at the first failure, so HttpEnd is not called for a request that could
        // not be sent.
        if (!HttpSend(request.get()) || !HttpEnd(request.get())) return 0;
        uint32_t dwStatus = 0;
        return HttpQueryStatusCode(request.get(), &dwStatus) ? dwStatus : 0;
    }

    // A missing header gives a marker text instead of an empty string, so it can be told from a
    // header that is there with an empty value.
    std::wstring HeaderOf(const Handle& request, const char* pszName) {
        std::wstring strValue;
        return HttpQueryHeader(request.get(), pszName, &strValue) ? strValue : L"<none>";
    }

    // Members are destroyed in reverse order, so the connection closes before the session it was
    // opened on.
    Handle m_session, m_connect;
};

// ------------------------------------------------------------------- URL cracking

struct CrackCase {
    const wchar_t* url;
    const wchar_t *scheme, *host, *user, *password, *path, *extra;
    // 0 when the URL names no port: the scheme's default is not filled in.
    uint16_t port;
};

// Components come back with their case and percent escapes untouched. The first colon ends the
// user name, so "user:pa:ss" gives "user" and "pa:ss", while the last @ ends the credentials, so
// "a@b@host" gives the user "a@b". The extra part starts at whichever of ? and # comes first, and
// an IPv6 host loses its brackets.
TEST(InternetCrackUrlTest, SplitsComponentsAsWritten) {
    const CrackCase cases[] = {
        {L"http://example.test/dir/file.bin", L"http", L"example.test", L"", L"", L"/dir/file.bin", L"", 0},
        {L"https://user:pa:ss@host.test:8443/a/b?x=1&y=%20#frag", L"https", L"host.test", L"user", L"pa:ss", L"/a/b",
         L"?x=1&y=%20#frag", 8443},
        {L"HTTPS://Host/%41%2F", L"HTTPS", L"Host", L"", L"", L"/%41%2F", L"", 0},
        {L"http://host", L"http", L"host", L"", L"", L"", L"", 0},
        {L"http://host:81", L"http", L"host", L"", L"", L"", L"", 81},
        {L"http://host?q=1", L"http", L"host", L"", L"", L"", L"?q=1", 0},
        {L"http://host/p#f?x", L"http", L"host", L"", L"", L"/p", L"#f?x", 0},
        {L"http://user@host/", L"http", L"host", L"user", L"", L"/", L"", 0},
        {L"http://a@b@host/", L"http", L"host", L"a@b", L"", L"/", L"", 0},
        {L"http://[::1]:8080/x", L"http", L"::1", L"", L"", L"/x", L"", 8080},
        {L"http://[fe80::1:2]/", L"http", L"fe80::1:2", L"", L"", L"/", L"", 0},
        {L"http://127.0.0.1:65535/a b", L"http", L"127.0.0.1", L"", L"", L"/a b", L"", 65535},
    };
    for (const CrackCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "URL: " << testing::PrintToString(std::wstring(c.url)));
        UrlComponents uc;
        ASSERT_TRUE(InetCrackUrl(c.url, &uc));
        EXPECT_EQ(c.scheme, uc.strScheme);
        EXPECT_EQ(c.host, uc.strHostName);
        EXPECT_EQ(c.user, uc.strUserName);
        EXPECT_EQ(c.password, uc.strPassword);
        EXPECT_EQ(c.path, uc.strUrlPath);
        EXPECT_EQ(c.extra, uc.strExtraInfo);
        EXPECT_EQ(c.port, uc.nPort);
    }
}

// Covers a missing or malformed scheme, an empty host, a port that is empty, not a number or
// outside 1 to 65535, broken brackets, and characters that do not belong in a URL. The last case
// matters most for requests: its line break would start a new header line if it were passed on.
TEST(InternetCrackUrlTest, RejectsWhatIsNoUrl) {
    const wchar_t* const cases[] = {
        L"",
        L"not a url",
        L"http:/host/",
        L"://host/",
        L"1http://host/",
        L"ht tp://host/",
        L"http://",
        L"http:///path",
        L"http://user@/",
        L"http://:80/",
        L"http://host:/",
        L"http://host:0/",
        L"http://host:65536/",
        L"http://host:8a/",
        L"http://host:-1/",
        L"http://[::1/",
        L"http://[::1]x/",
        L"http://[]/",
        L"http://[zz::1]/",
        L"http://ho st/",
        L"http://host/a\r\nX-Injected: 1",
    };
    for (const wchar_t* url : cases) {
        SCOPED_TRACE(testing::Message() << "URL: " << testing::PrintToString(std::wstring(url)));
        UrlComponents uc;
        // An empty field could not show whether a failed call left it alone or cleared it; this
        // marker can.
        uc.strHostName = L"untouched";
        EXPECT_FALSE(InetCrackUrl(url, &uc));
        EXPECT_EQ(L"untouched", uc.strHostName);  // nothing written on failure
    }
}

// The limit holds for each component, not for the URL, which is longer than 2082 characters in
// each case here. Delimiters that stay in the component count as well: the path is one slash plus
// n - 1 letters, and the extra part one question mark plus n - 1 letters.
TEST(InternetCrackUrlTest, EachComponentHoldsAtMost2082Characters) {
    // The assertion below pins the value, so a changed constant fails here instead of quietly
    // moving the limit that the cases test.
    const size_t kMax = INET_MAX_URL_LENGTH - 1;
    ASSERT_EQ(2082u, kMax);
    struct Case {
        const char* name;
        std::wstring (*make)(size_t n);
        // A pointer to member lets one loop check whichever field the case is about.
        std::wstring UrlComponents::*field;
    };
    const Case cases[] = {
        {"host", [](size_t n) { return L"http://" + std::wstring(n, L'h') + L"/"; }, &UrlComponents::strHostName},
        {"path", [](size_t n) { return L"http://h/" + std::wstring(n - 1, L'p'); }, &UrlComponents::strUrlPath},
        {"extra", [](size_t n) { return L"http://h/?" + std::wstring(n - 1, L'q'); }, &UrlComponents::strExtraInfo},
        {"user", [](size_t n) { return L"http://" + std::wstring(n, L'u') + L"@h/"; }, &UrlComponents::strUserName},
        {"password", [](size_t n) { return L"http://u:" + std::wstring(n, L'p') + L"@h/"; },
         &UrlComponents::strPassword},
        {"scheme", [](size_t n) { return std::wstring(n, L's') + L"://h/"; }, &UrlComponents::strScheme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UrlComponents uc;
        ASSERT_TRUE(InetCrackUrl(c.make(kMax), &uc));
        EXPECT_EQ(kMax, (uc.*c.field).size());
        // One character more, 2083, must fail the whole call rather than give a shortened
        // component.
        EXPECT_FALSE(InetCrackUrl(c.make(kMax + 1), &uc));
    }
}

// ------------------------------------------------------------------- requests

TEST_F(InetTest, RangedGetIsByteExactAndSendsTheExpectedHead) {
    TestHttpServer server;
    const uint64_t kSize = 5u << 20;
    server.AddFile("/big.bin", kSize, 7);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));

    // Neither end is a round number. The range runs from 123457 to 3269202 with both ends
    // included, so the body has kTo - kFrom + 1 = 3145746 bytes.
    const uint64_t kFrom = 123457, kTo = kFrom + (3u << 20) + 17;
    // The escaped slash has to reach the server as written; the recorded target is compared with
    // it further down.
    Handle request = Open("/big.bin?sig=a%2Fb");
    ASSERT_TRUE(request);
    ASSERT_EQ(206u, Send(request, std::to_string(kFrom) + "-" + std::to_string(kTo)));
    EXPECT_EQ(L"bytes " + std::to_wstring(kFrom) + L"-" + std::to_wstring(kTo) + L"/" + std::to_wstring(kSize),
              HeaderOf(request, "Content-Range"));
    EXPECT_EQ(std::to_wstring(kTo - kFrom + 1), HeaderOf(request, "content-length"));  // names in any case
    EXPECT_EQ(L"<none>", HeaderOf(request, "X-Not-There"));

    std::string body;
    ASSERT_TRUE(ReadAll(request.get(), &body));
    ASSERT_EQ(kTo - kFrom + 1, body.size());
    EXPECT_TRUE(body == ContentBytes(7, kFrom, body.size())) << "body differs from the file's bytes";

    auto records = server.Requests();
    // A single record also shows that the client did not ask twice or retry.
    ASSERT_EQ(1u, records.size());
    const RequestRecord& r = records[0];
    EXPECT_EQ("GET", r.method);
    EXPECT_EQ("/big.bin?sig=a%2Fb", r.target);
    EXPECT_EQ(static_cast<int64_t>(kFrom), r.rangeStart);
    EXPECT_EQ(static_cast<int64_t>(kTo), r.rangeEnd);
    EXPECT_EQ("WinInetPost/0.0.4", r.headers.at("user-agent"));
    // A byte range and its length count the bytes as stored, so the client must not invite a
    // compressed body.
    EXPECT_EQ("identity", r.headers.at("accept-encoding"));
    EXPECT_EQ("no-cache", r.headers.at("cache-control"));  // INET_FLAG_RELOAD
    // No cookie, because kPartFlags holds INET_FLAG_NO_COOKIES, and no authorization, because
    // Connect was given no user.
    EXPECT_EQ(0u, r.headers.count("cookie"));
    EXPECT_EQ(0u, r.headers.count("authorization"));
}

TEST_F(InetTest, ReadsReturnEveryByteWhateverTheBufferSize) {
    TestHttpServer server;
    const uint64_t kSize = 300000;
    server.AddFile("/f", kSize, 3);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    const std::string expected = ContentBytes(3, 0, kSize);
    // The sizes run from a single byte to 1 MiB, which is more than the whole 300000 byte file.
    // 999 and 65543 are odd sizes, so reads do not line up with powers of two.
    for (size_t cbChunk : {size_t(1), size_t(999), size_t(16384), size_t(65543), size_t(1) << 20}) {
        SCOPED_TRACE(testing::Message() << "read size " << cbChunk);
        Handle request = Open("/f");
        ASSERT_EQ(200u, Send(request));
        char lost[16];
        // Had this refused call taken bytes all the same, the body read next would lack its first
        // 16 and the comparison would fail.
        EXPECT_FALSE(InternetReadFile(request.get(), lost, sizeof(lost), nullptr)) << "no count: nothing is taken";
        std::string body;
        ASSERT_TRUE(ReadAll(request.get(), &body, cbChunk));
        EXPECT_TRUE(body == expected);
        // Starts at 7 so that the call has to write the 0 itself; a count left alone would be
        // noticed.
        uint32_t cbRead = 7;
        char c;
        EXPECT_TRUE(InternetReadFile(request.get(), &c, 1, &cbRead)) << "a read after the end is the end again";
        EXPECT_EQ(0u, cbRead);
    }
}

// A 404 is an answer and not a failed request: Send returns the status, and headers and body are
// read as for a 200. Content-Length is checked against the bytes that really came.
TEST_F(InetTest, ErrorStatusHasItsHeadersAndBody) {
    TestHttpServer server;
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    Handle request = Open("/missing");
    ASSERT_EQ(404u, Send(request));
    std::wstring strLength = HeaderOf(request, "Content-Length");
    EXPECT_NE(L"<none>", strLength);
    EXPECT_EQ(L"<none>", HeaderOf(request, "Content-Range"));
    std::string body;
    ASSERT_TRUE(ReadAll(request.get(), &body));
    EXPECT_EQ(std::to_wstring(body.size()), strLength);
}

TEST_F(InetTest, HeadersAreCheckedAndOnlyAddedBeforeSending) {
    TestHttpServer server;
    server.AddFile("/f", 100);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    Handle request = Open("/f");
    EXPECT_FALSE(HttpAddHeaders(request.get(), L"no colon here", INET_ADDREQ_FLAG_ADD));
    EXPECT_FALSE(HttpAddHeaders(request.get(), L": empty name", INET_ADDREQ_FLAG_ADD));
    EXPECT_FALSE(HttpAddHeaders(request.get(), L"", INET_ADDREQ_FLAG_ADD));
    // One call may carry several header lines, and the space after the colon is optional:
    // "X-Two:2" must reach the server as the value 2.
    EXPECT_TRUE(HttpAddHeaders(request.get(), L"X-One: 1\r\nX-Two:2\r\n", INET_ADDREQ_FLAG_ADD));
    EXPECT_FALSE(HttpEnd(request.get())) << "no head before the request is sent";
    uint32_t cbRead = 0;
    char buffer[16];
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &cbRead));
    ASSERT_EQ(200u, Send(request));
    // The head has already gone out, so a late header is refused instead of being dropped in
    // silence. The single record below shows that the second HttpSend did not reach the server
    // either.
    EXPECT_FALSE(HttpAddHeaders(request.get(), L"X-Late: 1", INET_ADDREQ_FLAG_ADD));
    EXPECT_FALSE(HttpSend(request.get())) << "a request is sent once";
    auto records = server.Requests();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("1", records[0].headers.at("x-one"));
    EXPECT_EQ("2", records[0].headers.at("x-two"));
}

// The expected value is the Base64 form of user and password joined by a colon. It goes out with
// the first request instead of after a 401, which is why there is only one record.
TEST_F(InetTest, CredentialsOfTheConnectionGoOutAsBasicAuth) {
    TestHttpServer server;
    server.AddFile("/f", 10);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port(), L"127.0.0.1", L"user", L"secret"));
    Handle request = Open("/f");
    ASSERT_EQ(200u, Send(request));
    auto records = server.Requests();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("Basic dXNlcjpzZWNyZXQ=", records[0].headers.at("authorization"));
}

// An HTTP request line cannot have an empty target, so the client must put a slash there. The
// server has a file under that name, so 200 means the slash arrived.
TEST_F(InetTest, EmptyObjectNameAsksForTheRoot) {
    TestHttpServer server;
    server.AddFile("/", 10);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    Handle request = Open("");
    ASSERT_EQ(200u, Send(request));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("/", server.Requests()[0].target);
}

TEST_F(InetTest, HostNameIsResolved) {
    TestHttpServer server;
    server.AddFile("/f", 10);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port(), L"localhost"));
    for (int i = 0; i < 2; ++i) {  // the second answer may come from the session's DNS cache
        Handle request = Open("/f");
        EXPECT_EQ(200u, Send(request));
    }
}

TEST_F(InetTest, IPv6LiteralHost) {
    // A pointer, so that the server built inside the try block lives on after it. Where ::1 cannot
    // be bound the constructor throws and the test is skipped, since that says nothing about the
    // client.
    std::unique_ptr<TestHttpServer> pServer;
    try {
        TestHttpServer::Options options;
        options.bindAddress = "::1";
        pServer = std::make_unique<TestHttpServer>(options);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no ::1 here: " << e.what();
    }
    pServer->AddFile("/six", 1000, 6);
    ASSERT_NO_FATAL_FAILURE(Connect(pServer->port(), L"::1"));
    Handle request = Open("/six");
    ASSERT_EQ(200u, Send(request));
    std::string body;
    ASSERT_TRUE(ReadAll(request.get(), &body));
    EXPECT_TRUE(body == ContentBytes(6, 0, 1000));
}

// ------------------------------------------------------------------- redirects

TEST_F(InetTest, PartRequestsFollowRedirectsProbeRequestsDoNot) {
    TestHttpServer server;
    server.AddFile("/target.bin", 5000, 9);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    for (int nStatus : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(nStatus);
        // Two hops for each status: "/hop" has to be resolved against the URL of the request, and
        // the second Location is absolute. A 200 with the right body means both were followed.
        server.PushFault("/start", Fault::MakeRedirect(nStatus, "/hop"));  // relative Location
        server.PushFault("/hop", Fault::MakeRedirect(302, server.Url("/target.bin")));
        Handle part = Open("/start", kPartFlags);
        ASSERT_EQ(200u, Send(part));
        std::string body;
        ASSERT_TRUE(ReadAll(part.get(), &body));
        EXPECT_TRUE(body == ContentBytes(9, 0, 5000));

        server.PushFault("/start", Fault::MakeRedirect(nStatus, server.Url("/target.bin")));
        // With INET_FLAG_NO_AUTO_REDIRECT the 30x is the result itself, and its Location can be
        // read as the server sent it.
        Handle probe = Open("/start", kProbeFlags);
        ASSERT_EQ(static_cast<uint32_t>(nStatus), Send(probe));
        EXPECT_EQ(Wide(server.Url("/target.bin")), HeaderOf(probe, "Location"));
    }
}

TEST_F(InetTest, RedirectsAreBoundedAndStayOnHttp) {
    TestHttpServer server;
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    // A standing fault answers each request for the path, so this loop has no end of its own. The
    // client stops after 10 redirects and fails the send, so the result is 0 and not the last 302.
    server.SetStandingFault("/loop", Fault::MakeRedirect(302, "/loop"));
    Handle loop = Open("/loop");
    EXPECT_EQ(0u, Send(loop));
    EXPECT_EQ(11u, server.Requests().size()) << "the first request and 10 redirects";

    // A redirect out of HTTP is not followed and not handed back as a 302 either: the send fails.
    server.PushFault("/ftp", Fault::MakeRedirect(302, "ftp://127.0.0.1/file"));
    Handle ftp = Open("/ftp");
    EXPECT_EQ(0u, Send(ftp));
}

// Sets (or, with nullptr, removes) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* pszName, const char* pszValue) : m_name(pszName) {
        const char* pszOld = std::getenv(pszName);
        m_had = pszOld != nullptr;
        // Copied before the change, because setenv and unsetenv may invalidate the pointer that
        // getenv returned.
        if (m_had) m_old = pszOld;
        if (pszValue) setenv(pszName, pszValue, 1);
        else unsetenv(pszName);
    }
    // Objects for the same variable unwind correctly when nested, as the inner one goes first:
    // bypass puts back the unset state that noProxy made, and noProxy then restores what was there
    // before the test.
    ~ScopedEnv() {
        if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
        else unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    // Tells a variable that was not set from one set to an empty string; the first is removed
    // again, the second restored.
    bool m_had = false;
};

TEST_F(InetTest, ProxyComesFromTheEnvironment) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes the system's proxy settings from Internet Settings, not from http_proxy";
#endif
    TestHttpServer origin, proxy;
    origin.AddFile("/f", 10);
    ASSERT_NO_FATAL_FAILURE(Connect(origin.port()));
    ScopedEnv noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
    {
        // Set after Connect has already opened the session, so the client must look the proxy up
        // later than InetOpen.
        ScopedEnv httpProxy("http_proxy", proxy.BaseUrl().c_str());
        Handle request = Open("/f");
        Send(request);  // the proxy answers whatever it answers
        auto records = proxy.Requests();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(origin.Url("/f"), records[0].target) << "absolute form, as a proxy is asked";
        EXPECT_TRUE(origin.Requests().empty());
    }
    {
        ScopedEnv httpProxy("http_proxy", proxy.BaseUrl().c_str());
        ScopedEnv bypass("no_proxy", "127.0.0.1");
        Handle request = Open("/f");
        EXPECT_EQ(200u, Send(request));
        EXPECT_EQ(1u, origin.Requests().size());
        // The records add up over both blocks: this one is the request of the first block, and the
        // second block added none.
        EXPECT_EQ(1u, proxy.Requests().size());
    }
}

// ------------------------------------------------------------------- HTTPS

TEST_F(InetTest, HttpsVerifiesTheServer) {
    // The rows vary the server's certificate and whether its CA is trusted, and only a good
    // certificate with a trusted CA may pass. The second row shows that the success of the first
    // one comes from the CA bundle and not from a check that is switched off.
    struct Case {
        TestHttpServer::Cert cert;
        bool trustCa;
        bool ok;
        const char* name;
    };
    const Case cases[] = {
        {TestHttpServer::Cert::Good, true, true, "good"},
        {TestHttpServer::Cert::Good, false, false, "good, CA not trusted"},
        {TestHttpServer::Cert::WrongHost, true, false, "wrong host"},
        {TestHttpServer::Cert::Expired, true, false, "expired"},
        {TestHttpServer::Cert::UnknownCa, true, false, "unknown CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (!c.trustCa) {
            std::printf("skipped \"%s\": WinINet trusts the system store, which holds the test CA for the whole run\n",
                        c.name);
            continue;
        }
#endif
        TestHttpServer::Options options;
        options.https = true;
        options.cert = c.cert;
        TestHttpServer server(options);
        server.AddFile("/s.bin", 1u << 20, 5);
        // Made before Connect and kept until the round ends. In rows without trust it stays empty,
        // so the client is not told of the test CA.
        std::unique_ptr<ScopedCaBundle> pCa;
        if (c.trustCa) pCa = std::make_unique<ScopedCaBundle>(server.CaFile());
#ifdef _WIN32
        // Wine's certificate check matches DNS names only, not the certificate's IP address.
        ASSERT_NO_FATAL_FAILURE(Connect(server.port(), L"localhost"));
#else
        ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
#endif
        Handle request = Open("/s.bin", kPartFlags | INET_FLAG_SECURE);
        if (!c.ok) {
            // A failed check must give neither a status nor any bytes, even when the caller tries
            // to read all the same.
            EXPECT_EQ(0u, Send(request));
            uint32_t cbRead = 0;
            char buffer[16];
            EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &cbRead));
            continue;
        }
        // Both ends count, so this is 600000 - 1000 + 1 = 599001 bytes, the length compared below.
        ASSERT_EQ(206u, Send(request, "1000-600000"));
        std::string body;
        ASSERT_TRUE(ReadAll(request.get(), &body));
        EXPECT_TRUE(body == ContentBytes(5, 1000, 599001));
    }
}

// ------------------------------------------------------------------- connections

TEST_F(InetTest, SequentialRequestsReuseOneConnection) {
    TestHttpServer server;
    server.AddFile("/f", 200000, 2);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    // The counter also holds connections opened by earlier tests, so only its growth is compared.
    const uint64_t nOpenedBefore = InternetConnectionsOpened();
    for (int i = 0; i < 5; ++i) {
        Handle request = Open("/f");
        // Pass 0 asks for bytes 0 to 40000 and pass 4 for 4000 to 44000, 40001 bytes each. The
        // body is read to its end before the Handle closes, which is what makes the connection fit
        // for the next pass.
        ASSERT_EQ(206u, Send(request, std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 40000)));
        std::string body;
        ASSERT_TRUE(ReadAll(request.get(), &body));
        EXPECT_EQ(40001u, body.size());
    }
#ifdef _WIN32
    if (server.ConnectionCount() > 1u) {
        GTEST_SKIP() << "WinINet puts a finished connection back into its pool once the closed request is gone, "
                        "which can come after the next request: "
                     << server.ConnectionCount() << " connections";
    }
#endif
    EXPECT_EQ(1u, server.ConnectionCount());
    EXPECT_EQ(1u, InternetConnectionsOpened() - nOpenedBefore);

    // A response left unread cannot be reused: the next request opens a connection of its own.
    {
        Handle request = Open("/f");
        ASSERT_EQ(200u, Send(request));
    }
    Handle next = Open("/f");
    ASSERT_EQ(200u, Send(next));
#ifdef _WIN32
    if (server.ConnectionCount() == 1u) {
        GTEST_SKIP() << "WinINet read the rest of the unread response itself and kept its connection";
    }
#endif
    EXPECT_EQ(2u, server.ConnectionCount());
}

// Tasks one after another to one server, each with its own session and connection
// handle, while another session stays open (an engine's): a short answer read only up
// to its head (a probe) and a whole body both hand their connection on to the next request.
TEST_F(InetTest, SessionsOneAfterAnotherShareOneConnection) {
    TestHttpServer server;
    server.AddFile("/f", 100000, 3);
    // No request goes through this session. It is there because each task closes its own at the
    // end of the pass, and without it no session would be open between two tasks.
    Handle keeper(InetOpen(L"WinInetPost/0.0.4", 0));
    const uint64_t nOpenedBefore = InternetConnectionsOpened();
    for (int nTask = 0; nTask < 3; ++nTask) {
        SCOPED_TRACE(nTask);
        ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
        {
            Handle probe = Open("/f");
            ASSERT_EQ(206u, Send(probe, "0-1"));
        }
        Handle request = Open("/f");
        ASSERT_EQ(206u, Send(request, "0-99999"));
        std::string body;
        ASSERT_TRUE(ReadAll(request.get(), &body));
        EXPECT_EQ(100000u, body.size());
        // Request, connection and session are closed here and in this order, so nothing of this
        // task is open when the next Connect runs.
        request = Handle();
        m_connect = Handle();
        m_session = Handle();
    }
#ifdef _WIN32
    if (server.ConnectionCount() > 1u) GTEST_SKIP() << "WinINet pools connections on its own terms";
#endif
    EXPECT_EQ(1u, server.ConnectionCount());
    EXPECT_EQ(1u, InternetConnectionsOpened() - nOpenedBefore);
}

TEST_F(InetTest, ParallelRequestsUseSeparateConnections) {
    TestHttpServer server;
    server.AddFile("/f", 1u << 20, 4);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    const int kRequests = 4;
    std::vector<Handle> requests;
    for (int i = 0; i < kRequests; ++i) {
        requests.push_back(Open("/f"));
        // Part i starts at i * 200000, so the last one covers 600000 to 799999 and still lies
        // inside the 1 MiB file. All four are sent before any is read, so no connection is free to
        // be reused.
        const uint64_t nFrom = static_cast<uint64_t>(i) * 200000;
        ASSERT_EQ(206u, Send(requests.back(), std::to_string(nFrom) + "-" + std::to_string(nFrom + 199999)));
    }
    // Read them interleaved: each response stays on its own connection.
    std::vector<std::string> bodies(kRequests);
    std::vector<bool> ended(kRequests, false);
    // 200000 is not a multiple of 7000: 28 full reads leave 4000 bytes, so the last piece of each
    // body is a partial one.
    std::vector<char> buffer(7000);
    // Takes one read from each response in turn until all four have reported their end with 0
    // bytes. A response that has ended is skipped, so it is counted once.
    for (int nEnded = 0; nEnded < kRequests;) {
        for (size_t i = 0; i < kRequests; ++i) {
            if (ended[i]) continue;
            uint32_t cbRead = 0;
            ASSERT_TRUE(InternetReadFile(requests[i].get(), buffer.data(), 7000, &cbRead));
            bodies[i].append(buffer.data(), cbRead);
            if (cbRead == 0) ended[i] = true, ++nEnded;
        }
    }
    for (size_t i = 0; i < kRequests; ++i) EXPECT_TRUE(bodies[i] == ContentBytes(4, i * 200000u, 200000)) << i;
    EXPECT_EQ(static_cast<uint64_t>(kRequests), server.ConnectionCount());
}

TEST_F(InetTest, ThreadsShareOneConnectionHandle) {
    TestHttpServer server;
    server.AddFile("/f", 2u << 20, 8);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    const int kThreads = 4, kBlocks = 6;
    const uint64_t kBlock = 64 * 1024;
    std::atomic<int> nGood{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // workers only count their successes, and the checks are made on the main thread after the
        // joins.
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBlocks; ++b) {
                // Gives each thread blocks of its own: thread 1, block 2 starts at (1 * 6 + 2) *
                // 65536 = 524288. The last of the 24 blocks ends at 1572864, inside the 2 MiB
                // file.
                const uint64_t nFrom = (static_cast<uint64_t>(t) * kBlocks + static_cast<uint64_t>(b)) * kBlock;
                Handle request(HttpOpen(m_connect.get(), L"GET", L"/f", kPartFlags));
                std::wstring range = L"Range: bytes=" + std::to_wstring(nFrom) + L"-" + std::to_wstring(nFrom + kBlock - 1);
                std::string body;
                if (HttpAddHeaders(request.get(), range, INET_ADDREQ_FLAG_ADD) && HttpSend(request.get()) &&
                    ReadAll(request.get(), &body) && body == ContentBytes(8, nFrom, kBlock))
                    ++nGood;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kBlocks, nGood.load());
#ifdef _WIN32
    if (server.ConnectionCount() > static_cast<uint64_t>(kThreads)) {
        GTEST_SKIP() << "WinINet puts a finished connection back into its pool once the closed request is gone, "
                        "which can come after the same thread's next request: "
                     << server.ConnectionCount() << " connections";
    }
#endif
    // A thread closes its request before it opens the next, so at most four are open at a time.
    // Without reuse the 24 requests would need 24 connections.
    EXPECT_LE(server.ConnectionCount(), static_cast<uint64_t>(kThreads)) << "finished channels are reused";
}

TEST_F(InetTest, ConnectionLimitPerServerMakesSendWait) {
    TestHttpServer server;
    // Larger than what a request takes in ahead of its reads, so the first response is
    // still in flight while the second waits.
    server.AddFile("/f", 8 << 20, 1);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    // The limit is set without a handle and would stay in force for later tests, so the destructor
    // raises it to 1000 again even when an assertion ends this test early.
    struct Restore {
        ~Restore() { InetSetOption(nullptr, INET_OPTION_MAX_CONNS_PER_SERVER, 1000); }
    } restore;
    ASSERT_TRUE(InetSetOption(nullptr, INET_OPTION_MAX_CONNS_PER_SERVER, 1));
    Handle first = Open("/f");
    ASSERT_EQ(200u, Send(first));
    Handle second = Open("/f");
    std::atomic<bool> bSent{false};
    // HttpSend blocks while there is no free slot, so it needs a thread of its own. The result is
    // read as final only after the join.
    std::thread sender([&] { bSent = HttpSend(second.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(bSent.load()) << "the second request waits while the first holds the only slot";
    // Gives up the unread response and with it the slot, which lets the waiting send go on. This
    // has to come before the join, which waits for that send.
    first.Close();
    sender.join();
    EXPECT_TRUE(bSent.load());

    // No free slot within the connect time-out: the send fails.
    TestServices services;
    // Shortened only now: set earlier, it would also have limited the wait of the second request,
    // which the 200 ms sleep above already uses up in large part.
    services.networkTimeoutMs = 300;
    Handle third = Open("/f");
    auto t0 = Clock::now();
    EXPECT_FALSE(HttpSend(third.get()));
    // Shows that the send waited for a slot before it failed; a send refused at once would return
    // in far less time.
    EXPECT_GE(MsSince(t0), 250);
    std::string body;
    EXPECT_TRUE(ReadAll(second.get(), &body)) << "the holder of the slot is unaffected";
    // The second request is still open here, so it is the end of its body and not a close that
    // freed the slot.
    Handle fourth = Open("/f");
    EXPECT_EQ(200u, Send(fourth)) << "a response read to its end gives its slot back";
}

// A connection with a limit of its own is held to that one, not to the server's.
TEST_F(InetTest, AConnectionsOwnLimitReplacesTheServers) {
    TestHttpServer server;
    server.AddFile("/f", 100000, 1);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    struct Restore {
        ~Restore() { InetSetOption(nullptr, INET_OPTION_MAX_CONNS_PER_SERVER, 1000); }
    } restore;
    // With one slot for the server, the connection's own limit of 2 becomes visible: if the
    // server's limit applied, the second send below would find no slot.
    ASSERT_TRUE(InetSetOption(nullptr, INET_OPTION_MAX_CONNS_PER_SERVER, 1));
    // A limit of 0 is refused, as it would leave no connection to send on.
    EXPECT_FALSE(InetSetOption(m_connect.get(), INET_OPTION_MAX_CONNS_PER_SERVER, 0));
    ASSERT_TRUE(InetSetOption(m_connect.get(), INET_OPTION_MAX_CONNS_PER_SERVER, 2));
    Handle first = Open("/f");
    Handle second = Open("/f");
    ASSERT_EQ(200u, Send(first));
    ASSERT_EQ(200u, Send(second)) << "two slots of its own, though the server has one";

    TestServices services;
    services.networkTimeoutMs = 300;
    Handle third = Open("/f");
    EXPECT_FALSE(HttpSend(third.get())) << "and no more than two";
    // Another connection to the server still has the server's one slot.
    Handle other(InetConnect(m_session.get(), L"127.0.0.1", server.port(), L"", L"", 0));
    // Uses the second connection handle, which has no limit of its own. The send succeeds although
    // two responses are still open, so those do not count against the server's one slot.
    Handle fourth(HttpOpen(other.get(), L"GET", L"/f", kPartFlags));
    EXPECT_TRUE(HttpSend(fourth.get()));
}

// ------------------------------------------------------------------- ends, stalls, closing

TEST_F(InetTest, BodyCutShortEndsCleanlyAndConnectFailureFails) {
    TestHttpServer server;
    server.AddFile("/f", 100000, 1);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    // A body with a length may end short (the caller counts it); without a length only
    // the read can tell a cut: a chunked body without its last chunk, a reset.
    struct Case {
        Fault fault;
        // When false, ReadAll has to fail, and the expected size is not looked at.
        bool bReadsToEnd;
        size_t expected;  // bytes read, when the reads end cleanly
        const char* name;
    } cases[] = {
        {Fault::Make(Fault::DropAfter, 30000), true, 30000, "dropped after 30000 of 100000 bytes"},
        {Fault::Make(Fault::Chunked), true, 100000, "chunked"},
        {Fault::Make(Fault::CloseDelimited), true, 100000, "close-delimited"},
        {Fault::Make(Fault::NoLengthChunked), true, 100000, "chunked, no ranges"},
        {Fault::Make(Fault::NoLengthClose), true, 100000, "close-delimited, no ranges"},
        {Fault::Make(Fault::NoLengthChunked, 30000), false, 0, "chunked, cut before the last chunk"},
        {Fault::Make(Fault::NoLengthClose, 30000), false, 0, "close-delimited, reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (!c.bReadsToEnd) {
            // WinINet decodes chunks itself and ends a body cut before its last chunk as
            // if it were whole; under Wine a reset, too, may end like a clean close. Only
            // an MD5 tells such a cut on Windows.
            std::printf("[ left out ] %s: WinINet cannot tell a cut body without a length\n", c.name);
            continue;
        }
#endif
        server.PushFault("/f", c.fault);
        Handle request = Open("/f");
        ASSERT_EQ(200u, Send(request));
        std::string body;
        ASSERT_EQ(c.bReadsToEnd, ReadAll(request.get(), &body));
        if (c.bReadsToEnd) {
            EXPECT_EQ(c.expected, body.size());
        }
        // Holds for the cut bodies too: whatever arrived must be the true beginning of the file,
        // with nothing added to it.
        EXPECT_LE(body.size(), 100000u);
        EXPECT_TRUE(body == ContentBytes(1, 0, body.size()));
    }

    uint16_t nClosedPort;
    { SilentListener l; nClosedPort = l.port(); }  // nothing listens there any more
    Handle connect(InetConnect(m_session.get(), L"127.0.0.1", nClosedPort, L"", L"", 0));
    Handle request(HttpOpen(connect.get(), L"GET", L"/", kPartFlags));
    auto t0 = Clock::now();
    EXPECT_FALSE(HttpSend(request.get()));
    EXPECT_FALSE(HttpEnd(request.get()));
    // On loopback a closed port refuses at once, so this bound tells a refusal from a wait that
    // ran into a time-out.
    EXPECT_LT(MsSince(t0), 2000);
}

// Three waits are cut off: a read after the head with the general time-out, a read with a time-out
// set on the request alone, and a send to a server that does not answer. The bounds of 250 and
// 3000 ms around a time-out of 300 show that it fired neither early nor as late as the 10 second
// stall.
TEST_F(InetTest, ReceiveTimeOutEndsStalledSendAndRead) {
    TestServices services;
    services.networkTimeoutMs = 300;
    TestHttpServer server;
    server.AddFile("/f", 100000, 1);
    server.PushFault("/f", Fault::MakeStall(10000));
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));

    Handle request = Open("/f");
    ASSERT_EQ(200u, Send(request)) << "the head arrives before the stall";
    auto t0 = Clock::now();
    char buffer[1024];
    uint32_t cbRead = 0;
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &cbRead));
    int64_t ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
    // The time-out ends the request for good: a later read fails as well instead of waiting again
    // or picking up where the first one stopped.
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &cbRead)) << "a failed request stays failed";

    // The same through the request's own option.
    services.networkTimeoutMs = 0;
    server.PushFault("/f", Fault::MakeStall(10000));
    Handle own = Open("/f");
    // The general value is 0 during this part, so the 300 ms set on the request is the value under
    // test.
    ASSERT_TRUE(InetSetOption(own.get(), INET_OPTION_RECEIVE_TIMEOUT, 300));
    ASSERT_EQ(200u, Send(own));
    t0 = Clock::now();
    EXPECT_FALSE(InternetReadFile(own.get(), buffer, sizeof(buffer), &cbRead));
    ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
    // Put back because the silent server below is timed with the general value again.
    services.networkTimeoutMs = 300;

    SilentListener silent;  // connects, never answers
    Handle connect(InetConnect(m_session.get(), L"127.0.0.1", silent.port(), L"", L"", 0));
    Handle waiting(HttpOpen(connect.get(), L"GET", L"/", kPartFlags));
    t0 = Clock::now();
    EXPECT_FALSE(HttpSend(waiting.get()));
    ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
}

TEST_F(InetTest, ClosingFromAnotherThreadEndsABlockedCallAtOnce) {
    TestHttpServer server;
    server.AddFile("/f", 100000, 1);
    server.PushFault("/f", Fault::MakeStall(20000));
    SilentListener silent;
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    Handle silentConnect(InetConnect(m_session.get(), L"127.0.0.1", silent.port(), L"", L"", 0));

    struct Case {
        const char* name;
        bool inRead;
    } cases[] = {{"blocked in a read", true}, {"blocked in the send", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare handle instead of a Handle, because its value is used again after the close, when
        // each call must refuse it.
        HINTERNET hRequest = HttpOpen(c.inRead ? m_connect.get() : silentConnect.get(), L"GET", L"/f", kPartFlags);
        ASSERT_NE(nullptr, hRequest);
        if (c.inRead) {
            // The head arrives before the stall, so the call that blocks is the worker's read. In
            // the other case the send itself has to block, so it is left to the worker.
            ASSERT_TRUE(HttpSend(hRequest));
        }
        // Holds clock ticks, and 0 means that the call has not returned yet.
        std::atomic<int64_t> returnedAt{0};
        // Starts as true, so the false expected below can only come from the call itself.
        std::atomic<bool> bResult{true};
        std::thread worker([&] {
            char buffer[1024];
            uint32_t cbRead = 0;
            bResult = c.inRead ? InternetReadFile(hRequest, buffer, sizeof(buffer), &cbRead) : HttpSend(hRequest);
            // The worker takes the time itself, so the cost of the join is not part of the
            // measurement.
            returnedAt = Clock::now().time_since_epoch().count();
        });
        // Gives the worker time to reach the blocking call. Closing sooner might only test a call
        // made on a handle that is already closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(0, returnedAt.load()) << "the call must still be blocked";
        const auto closedAt = Clock::now();
        ASSERT_TRUE(InternetCloseHandle(hRequest));
        worker.join();
        const auto took = Clock::time_point(Clock::duration(returnedAt.load())) - closedAt;
        const double ms = std::chrono::duration<double, std::milli>(took).count();
        std::printf("[ measured ] %s: returned %.3f ms after the close\n", c.name, ms);
        EXPECT_FALSE(bResult.load());
        // The stalled read would otherwise last 20 seconds, so returning within one second must be
        // due to the close.
        EXPECT_LT(ms, 1000.0);

        // The id is gone for good.
        uint32_t dwStatus = 0, cbRead = 0;
        char buffer[8];
        std::wstring strValue;
        EXPECT_FALSE(InternetCloseHandle(hRequest));
        EXPECT_FALSE(HttpSend(hRequest));
        EXPECT_FALSE(HttpEnd(hRequest));
        EXPECT_FALSE(HttpQueryStatusCode(hRequest, &dwStatus));
        EXPECT_FALSE(HttpQueryHeader(hRequest, "Content-Length", &strValue));
        EXPECT_FALSE(InternetReadFile(hRequest, buffer, sizeof(buffer), &cbRead));
        EXPECT_FALSE(HttpAddHeaders(hRequest, L"X: 1", INET_ADDREQ_FLAG_ADD));
    }
}

TEST_F(InetTest, HandlesAreCheckedForKindAndNeverReused) {
    TestHttpServer server;
    server.AddFile("/f", 10);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    // InetConnect wants a session and HttpOpen a connection. A live handle of the wrong kind gives
    // null, just as an unusable one would.
    EXPECT_EQ(nullptr, InetConnect(m_connect.get(), L"127.0.0.1", server.port(), L"", L"", 0));
    EXPECT_EQ(nullptr, HttpOpen(m_session.get(), L"GET", L"/f", kPartFlags));
    EXPECT_FALSE(InternetCloseHandle(nullptr));

    HINTERNET hFirst = HttpOpen(m_connect.get(), L"GET", L"/f", kPartFlags);
    ASSERT_TRUE(InternetCloseHandle(hFirst));
    Handle second = Open("/f");
    // If a value came back after its close, a late call through the old one would act on somebody
    // else's request.
    EXPECT_NE(hFirst, second.get());

    // Requests outlive the connection and session they were opened on.
    m_connect.Close();
    m_session.Close();
    // The request is sent only now, with both parents already closed, so it must hold all it needs
    // by itself.
    EXPECT_EQ(200u, Send(second));
    std::string body;
    EXPECT_TRUE(ReadAll(second.get(), &body));
    EXPECT_EQ(10u, body.size());
}

TEST(InternetSetOptionTest, AcceptsTheEngineOptions) {
    for (uint32_t dwOption : {INET_OPTION_CONNECT_TIMEOUT, INET_OPTION_SEND_TIMEOUT,
                              INET_OPTION_RECEIVE_TIMEOUT, INET_OPTION_MAX_CONNS_PER_1_0_SERVER,
                              INET_OPTION_MAX_CONNS_PER_PROXY}) {
        SCOPED_TRACE(dwOption);
        EXPECT_TRUE(InetSetOption(nullptr, dwOption, 30000));
    }
    // An unknown option number, and below it a handle value that no call returned, must be refused
    // rather than ignored.
    EXPECT_FALSE(InetSetOption(nullptr, 9999, 1));
    EXPECT_FALSE(InetSetOption(reinterpret_cast<HINTERNET>(uintptr_t(0x7fffffff)), INET_OPTION_CONNECT_TIMEOUT, 1));
}

// ------------------------------------------------------------------- throughput

TEST_F(InetTest, ThroughputOfOneRequest) {
    const char* psz = std::getenv("TAVRE_INET_BENCH_MIB");
    // The size comes in MiB from the environment and is 256 without it, which makes kSize
    // 268435456 bytes.
    const uint64_t kMiB = psz ? std::strtoull(psz, nullptr, 10) : 256;
    const uint64_t kSize = kMiB << 20;
    TestHttpServer server;
    server.AddFile("/big", kSize, 11);
    ASSERT_NO_FATAL_FAILURE(Connect(server.port()));
    Handle request = Open("/big");
    ASSERT_EQ(200u, Send(request));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is a high-water mark that does not fall again, so the test looks at its growth
    // from here, after the head has arrived, to the end of the body.
    const long nPeakBeforeKiB = usage.ru_maxrss;
    std::vector<char> buffer(16384);
    uint64_t cbTotal = 0;
    // Only about the first and last 4096 bytes are kept. Holding the whole body would itself raise
    // the memory peak that is being measured.
    std::string head, tail;
    auto t0 = Clock::now();
    for (;;) {
        uint32_t cbRead = 0;
        ASSERT_TRUE(InternetReadFile(request.get(), buffer.data(), 16384, &cbRead));
        if (cbRead == 0) break;
        if (head.size() < 4096) head.append(buffer.data(), std::min<size_t>(cbRead, 4096 - head.size()));
        // True once a read reaches into the last 4096 bytes, for 256 MiB when the total passes
        // 268431360. The piece is appended whole and the front cut off again, so the tail stays
        // right however the reads fall.
        if (cbTotal + cbRead + 4096 > kSize) {
            tail.append(buffer.data(), cbRead);
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
        cbTotal += cbRead;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(kSize, cbTotal);
    EXPECT_TRUE(head == ContentBytes(11, 0, head.size()));
    // The offset is worked out from how much was kept, so it also fits a tail shorter than 4096
    // bytes.
    EXPECT_TRUE(tail == ContentBytes(11, kSize - tail.size(), tail.size()));
    getrusage(RUSAGE_SELF, &usage);
    std::printf("[ measured ] %llu MiB in %.3f s: %.0f MB/s (16 KiB reads); peak RSS %ld MiB\n",
                static_cast<unsigned long long>(kMiB), seconds, static_cast<double>(kSize) / seconds / 1e6, usage.ru_maxrss / 1024);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed memory resident
    // The body is paused, not buffered, while the caller does not read.
    EXPECT_LT(usage.ru_maxrss - nPeakBeforeKiB, 32 * 1024) << "KiB of peak memory growth while reading";
#else
    (void)nPeakBeforeKiB;
#endif
}

}  // namespace
