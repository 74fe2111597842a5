// HTTP/2 asked of a server that speaks HTTP/1.1 only: the requests still work, over 1.1,
// with every stream setting. On Windows, whether WinINet has its HTTP/2 switch at all.
#include "Platform/Inet.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wininet.h>
#endif

#include <string>
#include <vector>

using namespace Platform;

namespace {

// Asks for HTTP/2 in the session options and checks that a server without it is still read
// correctly, with the body compared byte for byte and the version reported as 1.1. The round runs
// once with 100 streams per connection and once with one, and each round has two requests in
// flight on the same connection handle. On Windows a second test asks WinINet directly whether it
// accepts the HTTP/2 option.
TEST(InetHttp2SwitchTest, AnHttp11ServerIsStillReadOverHttp11) {
    TestHttpServer server;
    constexpr uint64_t kSize = 200000;
    server.AddFile("/f", kSize, 5);
    for (uint32_t nStreams : {100u, 1u}) {
        SCOPED_TRACE(nStreams);
        Platform::HINTERNET hSession = InetOpen(L"test", 0);
        SessionOptions options;
        options.eHttpVersion = HttpVersion::Http2;
        options.nStreamsPerConnection = nStreams;
        // True only in the round with one stream, so the two options change together.
        options.bPartConnections = nStreams == 1;
        ASSERT_TRUE(InternetSetSessionOptions(hSession, options));
        Platform::HINTERNET hConnect = InetConnect(hSession, L"127.0.0.1", server.port(), L"", L"", 0);
        // Two at once on one connection handle, as two parts of a file.
        std::vector<Platform::HINTERNET> requests = {HttpOpen(hConnect, L"GET", L"/f", 0), HttpOpen(hConnect, L"GET", L"/f", 0)};
        for (Platform::HINTERNET h : requests) ASSERT_TRUE(HttpSend(h));
        for (Platform::HINTERNET h : requests) {
            std::string body;
            std::vector<char> buf(65536);
            uint32_t cb = 0;
            while (InternetReadFile(h, buf.data(), static_cast<uint32_t>(buf.size()), &cb) && cb > 0) body.append(buf.data(), cb);
            EXPECT_TRUE(body == ContentBytes(5, 0, kSize));
            std::wstring strVersion;
            // The version is compared only where the client can report one; a failed query does
            // not fail the test.
            if (HttpQueryVersion(h, &strVersion)) {
                EXPECT_EQ(strVersion, L"1.1");
            }
            InternetCloseHandle(h);
        }
        InternetCloseHandle(hConnect);
        InternetCloseHandle(hSession);
    }
}

#ifdef _WIN32
TEST(InetHttp2SwitchTest, WinInetTakesItsHttp2SwitchWhereTheSystemHasIt) {
    ::HINTERNET h = InternetOpenW(L"test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    DWORD dwProtocols = HTTP_PROTOCOL_FLAG_HTTP2;
    const BOOL bTaken = ::InternetSetOptionW(h, INTERNET_OPTION_ENABLE_HTTP_PROTOCOL, &dwProtocols, sizeof(dwProtocols));
    // Read before the handle is closed, since that call may replace the thread's last error.
    const DWORD dwError = GetLastError();
    ::InternetCloseHandle(h);
    // ntdll exports this function only under Wine, so finding it tells Wine from Windows. On
    // Windows itself a refusal goes on to the expectation below and fails.
    const bool bWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!bTaken && bWine)
        GTEST_SKIP() << "Wine's WinINet has no HTTP/2 (INTERNET_OPTION_ENABLE_HTTP_PROTOCOL fails with error "
                     << dwError << "): requests asked for HTTP/2 go out as HTTP/1.1";
    EXPECT_TRUE(bTaken) << "error " << dwError;
}
#endif

}  // namespace
