/*
 * Exercises opening, replacing and closing the session and connection handles that a holder keeps
 * for one URL, against local HTTP and HTTPS servers. A test calls CreateConnection, reads back the
 * handles and the cracked URL parts, and in several cases sends a plain GET to show that the
 * connection really works. The connection handle comes from the holder itself, the session handle
 * through the peer class. The last tests use raw handles without a holder and check that closing
 * clears the variable, from one thread and from two at once.
 */
#include "CZQDownloader/ConnectionHolder.h"

#include "ConnectionHolderTestPeer.h"
#include "ProbeTestUtil.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class TestHolder final : public SyncHolder {
public:
    // A failed ASSERT returns from the test body at once, so the handles are closed here and not
    // at the end of each test.
    ~TestHolder() { CloseConnection(); }
};

const wchar_t* const kFile = L"ConnectionHolder";
const wchar_t* const kFunction = L"SyncHolder::CreateConnection";

// Status of one plain GET for the object name on a connection, or 0 when none came back.
uint32_t StatusOfGet(HINTERNET hConnect, const std::wstring& strObject, uint32_t dwFlags) {
    HINTERNET hRequest = Platform::HttpOpen(hConnect, L"GET", strObject, dwFlags);
    uint32_t dwStatus = 0;
    // Each step runs only if the one before it succeeded, so a failure anywhere leaves the status
    // at 0, which matches no expected code.
    if (hRequest && Platform::HttpSend(hRequest) && Platform::HttpEnd(hRequest)) {
        Platform::HttpQueryStatusCode(hRequest, &dwStatus);
    }
    // Reached with a null handle too when HttpOpen failed; closing null does nothing.
    CloseInternetHandle(hRequest);
    return dwStatus;
}

struct PortCase {
    const wchar_t* url;
    uint16_t port;
};

class ConnectionPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ConnectionPortTest, WrittenPortElseSchemeDefault) {
    Platform::UrlComponents components;
    ASSERT_TRUE(Platform::InetCrackUrl(GetParam().url, &components));
    EXPECT_EQ(GetParam().port, ConnectionPort(components));
}

// The mixed-case schemes catch a case-sensitive comparison: HtTpS without a port must give 443,
// not 80. A written port such as 8443 wins over the default of its scheme.
INSTANTIATE_TEST_SUITE_P(Urls, ConnectionPortTest,
                         ::testing::Values(PortCase{L"http://example.test/a", 80},
                                           PortCase{L"https://example.test/a", 443},
                                           PortCase{L"HTTPS://example.test/a", 443},
                                           PortCase{L"HtTpS://example.test", 443},
                                           PortCase{L"http://example.test:8080/a", 8080},
                                           PortCase{L"https://example.test:8443/a", 8443},
                                           PortCase{L"HTTP://example.test/a", 80}));

class ConnectionHolderTest : public LoggedNetworkTest {};

TEST_F(ConnectionHolderTest, UncrackableUrlFailsAndLeavesHandlesAlone) {
    // One case overflows the host and the other the path, so each component's length is checked by
    // itself. With its leading slash the path has 2084 characters.
    const std::wstring strLongHost(2083, L'a');
    const std::wstring strLongPath = L"/" + std::wstring(2083, L'p');
    const std::wstring cases[] = {L"", L"not a url", L"http://" + strLongHost + L"/f",
                                  L"http://127.0.0.1" + strLongPath};
    for (const std::wstring& strUrl : cases) {
        // Cut to 40 characters so that the two long URLs don't flood a failure message.
        SCOPED_TRACE(Utf16ToUtf8(strUrl.substr(0, 40)));
        // The log outlives each pass; without clearing it, the line from an earlier URL would
        // satisfy the check for this one.
        log.Clear();
        TestHolder holder;
        EXPECT_EQ(E_FAIL, holder.CreateConnection(strUrl.c_str()));
        EXPECT_EQ(nullptr, ConnectionHolderTestPeer::Session(holder));
        EXPECT_EQ(nullptr, holder.ConnectHandle());
        EXPECT_TRUE(log.Contains(LogLine(kFile, kFunction, L"[ERROR]CreateConnection, InternetCrackUrl() failed!")));
    }
}

TEST_F(ConnectionHolderTest, FailedCrackKeepsAnEarlierConnection) {
    TestHttpServer server;
    server.AddFile("/f", 100);
    TestHolder holder;
    ASSERT_EQ(S_OK, holder.CreateConnection(W(server.Url("/f")).c_str()));
    HINTERNET hConnect = holder.ConnectHandle();
    // The URL has to be cracked before the old handles are given up; closing them first would lose
    // a working connection to a bad URL.
    EXPECT_EQ(E_FAIL, holder.CreateConnection(L"::"));
    EXPECT_EQ(hConnect, holder.ConnectHandle());
    // An equal handle value could still belong to a closed connection, so a request has to get
    // through as well.
    EXPECT_EQ(200u, StatusOfGet(holder.ConnectHandle(), L"/f", Platform::INET_FLAG_NO_CACHE_WRITE));
}

TEST_F(ConnectionHolderTest, ConnectsToThePortWrittenInTheUrl) {
    TestHttpServer server;
    server.AddFile("/dir/file.bin", 1000);
    TestHolder holder;
    ASSERT_EQ(S_OK, holder.CreateConnection(W(server.Url("/dir/file.bin?q=1")).c_str()));
    ASSERT_NE(nullptr, ConnectionHolderTestPeer::Session(holder));
    ASSERT_NE(nullptr, holder.ConnectHandle());
    EXPECT_EQ(L"http", holder.UrlComponents().strScheme);
    EXPECT_EQ(L"127.0.0.1", holder.UrlComponents().strHostName);
    EXPECT_EQ(L"/dir/file.bin", holder.UrlComponents().strUrlPath);
    // The query is kept apart from the path. The GET below names the path alone, which is why the
    // server sees a target without "?q=1".
    EXPECT_EQ(L"?q=1", holder.UrlComponents().strExtraInfo);
    EXPECT_EQ(200u, StatusOfGet(holder.ConnectHandle(), L"/dir/file.bin", 0));
    // The single request is the GET above: CreateConnection sends none of its own.
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("/dir/file.bin", server.Requests()[0].target);
    EXPECT_EQ("WinInetPost/0.0.4", server.Requests()[0].headers["user-agent"]);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnectionHolderTest, HttpsSchemeInCapitalsConnectsWithTls) {
    TestHttpServer::Options options;
    options.https = true;
    TestHttpServer server(options);
    ScopedCaBundle ca(server.CaFile());
    server.AddFile("/f", 10);
    TestHolder holder;
    std::string strUrl = server.Url("/f");
    // Overwrites the five letters of "https" and leaves the rest of the URL as it was.
    strUrl.replace(0, 5, "HTTPS");
#ifdef _WIN32
    // Wine's certificate check matches DNS names only, not the certificate's IP address.
    strUrl.replace(strUrl.find("127.0.0.1"), 9, "localhost");
#endif
    ASSERT_EQ(S_OK, holder.CreateConnection(W(strUrl).c_str()));
    EXPECT_EQ(200u, StatusOfGet(holder.ConnectHandle(), L"/f", Platform::INET_FLAG_SECURE));
}

TEST_F(ConnectionHolderTest, UrlWithoutPathOrWithCredentialsConnects) {
    TestHttpServer server;
    const std::string strBase = server.BaseUrl();  // http://127.0.0.1:PORT
    const std::string strWithUser = "http://user:secret@" + strBase.substr(7) + "/f";
    struct Case {
        std::string url;
        const wchar_t* path;
        const wchar_t* user;
        const wchar_t* password;
    } cases[] = {{strBase, L"", L"", L""}, {strWithUser, L"/f", L"user", L"secret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TestHolder holder;
        ASSERT_EQ(S_OK, holder.CreateConnection(W(c.url).c_str()));
        EXPECT_NE(nullptr, holder.ConnectHandle());
        EXPECT_EQ(c.path, holder.UrlComponents().strUrlPath);
        EXPECT_EQ(c.user, holder.UrlComponents().strUserName);
        EXPECT_EQ(c.password, holder.UrlComponents().strPassword);
    }
    // The password is kept in the URL parts but must not reach the log.
    EXPECT_EQ(std::wstring::npos, AllLines().find(L"secret"));
}

TEST_F(ConnectionHolderTest, SecondConnectionReplacesAndClosesTheFirst) {
    TestHttpServer first, second;
    first.AddFile("/a", 10);
    second.AddFile("/b", 10);
    TestHolder holder;
    ASSERT_EQ(S_OK, holder.CreateConnection(W(first.Url("/a")).c_str()));
    // Both old handles are copied before the second call, since the holder no longer gives them
    // out afterwards.
    HINTERNET hOldConnect = holder.ConnectHandle();
    HINTERNET hOldInternet = ConnectionHolderTestPeer::Session(holder);
    ASSERT_EQ(S_OK, holder.CreateConnection(W(second.Url("/b")).c_str()));
    EXPECT_NE(hOldConnect, holder.ConnectHandle());
    EXPECT_NE(hOldInternet, ConnectionHolderTestPeer::Session(holder));
    // Closed handles are never reused, so the old connection is simply dead.
    EXPECT_EQ(nullptr, Platform::HttpOpen(hOldConnect, L"GET", L"/a", 0));
    EXPECT_EQ(200u, StatusOfGet(holder.ConnectHandle(), L"/b", 0));
    // HttpOpen on the dead handle fails before anything is sent, so the first server has seen no
    // request at all.
    EXPECT_TRUE(first.Requests().empty());
}

TEST_F(ConnectionHolderTest, CloseConnectionIsIdempotent) {
    TestHttpServer server;
    // One holder has no handles to release and the other has both; each must take two closings in
    // a row, and the destructor adds a third.
    TestHolder never, connected;
    ASSERT_EQ(S_OK, connected.CreateConnection(W(server.Url("/")).c_str()));
    for (TestHolder* pHolder : {&never, &connected}) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(S_OK, pHolder->CloseConnection());
            EXPECT_EQ(nullptr, pHolder->ConnectHandle());
            EXPECT_EQ(nullptr, ConnectionHolderTestPeer::Session(*pHolder));
        }
    }
}

TEST(CloseInternetHandleTest, ClosesOnceAndClears) {
    HINTERNET hInternet = Platform::InetOpen(L"WinInetPost/0.0.4", 0);
    ASSERT_NE(nullptr, hInternet);
    // CloseInternetHandle sets the variable it is given to null. The copy makes it possible to
    // show that the handle itself was closed too, and not merely forgotten.
    HINTERNET hKept = hInternet;
    CloseInternetHandle(hInternet);
    EXPECT_EQ(nullptr, hInternet);
    EXPECT_EQ(nullptr, Platform::InetConnect(hKept, L"127.0.0.1", 80, L"", L"", 0));
    CloseInternetHandle(hInternet);  // null: nothing to do
    EXPECT_EQ(nullptr, hInternet);
}

// Two threads close the same shared handle. If reading and clearing it were separate steps, both
// could get hold of the same value and close it twice; the rounds are repeated because one run may
// not hit that overlap.
TEST(CloseInternetHandleTest, RacingClosersLeaveNull) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<HINTERNET> hShared{Platform::InetOpen(L"WinInetPost/0.0.4", 0)};
        // Checked before the threads start: an ASSERT that returned with a thread still joinable
        // would end the whole process.
        ASSERT_NE(nullptr, hShared.load());
        std::thread a([&] { CloseInternetHandle(hShared); });
        std::thread b([&] { CloseInternetHandle(hShared); });
        a.join();
        b.join();
        EXPECT_EQ(nullptr, hShared.load());
    }
}

}  // namespace
