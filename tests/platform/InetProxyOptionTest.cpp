// The session's proxy option: requests go to the proxy named there, in absolute form.
#include "Platform/Inet.h"
#include "Platform/Utf8.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace Platform;

namespace {

// Runs two test servers, one as the origin and one as the proxy, and sends one request for the
// origin's file. The proof lies in the servers' records: the proxy must hold one request with the
// full URL as its target, and the origin none at all.
TEST(InetProxyOptionTest, RequestsGoToTheNamedHttpProxy) {
    TestHttpServer origin, proxy;
    origin.AddFile("/f", 10);
    HINTERNET hSession = InetOpen(L"test", 0);
    ASSERT_NE(hSession, nullptr);
    SessionOptions options;
    const std::string strProxy = proxy.BaseUrl();  // "http://127.0.0.1:PORT"
    options.strProxy = Utf8ToUtf16("http://bob:s3cret@" + strProxy.substr(7));
    // Names a host other than the target, so the exception list must not exempt this request from
    // the proxy.
    options.strNoProxy = L"unrelated.invalid";
    ASSERT_TRUE(InternetSetSessionOptions(hSession, options));
    HINTERNET hConnect = InetConnect(hSession, L"127.0.0.1", origin.port(), L"", L"", 0);
    HINTERNET hRequest = HttpOpen(hConnect, L"GET", L"/f", 0);
    HttpSend(hRequest);  // the proxy answers whatever it answers
    const std::vector<RequestRecord> records = proxy.Requests();
    InternetCloseHandle(hRequest);
    InternetCloseHandle(hConnect);
    InternetCloseHandle(hSession);
#ifdef _WIN32
    // An empty record list skips the test only under Wine; elsewhere it fails at the count below.
    if (records.empty() && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "Wine's WinINet does not take a proxy set on a session handle (INTERNET_OPTION_PROXY)";
#endif
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(origin.Url("/f"), records[0].target) << "absolute form, as a proxy is asked";
    EXPECT_TRUE(origin.Requests().empty());
#ifndef _WIN32
    // libcurl sends Basic credentials at once; WinINet waits for the proxy's 407.
    EXPECT_EQ("Basic Ym9iOnMzY3JldA==", records[0].headers.count("proxy-authorization")
                                            ? records[0].headers.at("proxy-authorization")
                                            : std::string());
#endif
}

}  // namespace
