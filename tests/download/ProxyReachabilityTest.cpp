// Behind a proxy the server's name is the proxy's to resolve: the check before a
// connection neither looks it up nor pings.
#include "CZQDownloader/MultiBlockDownloader.h"

#include "ProbeTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ProxyReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) {
            Platform::PingResult r;
            r.bReplied = true;
            return r;
        };
        services.SetUnresolvable("far.proxied.test");
    }
    void TearDown() override { ResetLoggerForTest(); }

    HRESULT Check(const wchar_t* szProxy, const wchar_t* szNoProxy, const wchar_t* szUrl) {
        ConnectionSettings settings;
        settings.session.strProxy = szProxy;
        settings.session.strNoProxy = szNoProxy;
        downloader.SetConnectionSettings(settings);
        return downloader.CheckServerReachability(szUrl);
    }

    TestServices services;
    MultiBlockDownloader downloader{0, 1};
};

TEST_F(ProxyReachabilityTest, ProxiedHostIsNeitherResolvedNorPinged) {
    for (const wchar_t* szUrl : {L"http://far.proxied.test/f.bin", L"https://far.proxied.test:8443/f.bin"}) {
        SCOPED_TRACE(Utf16ToUtf8(szUrl));
        EXPECT_EQ(S_OK, Check(L"socks5h://127.0.0.1:1080", L"elsewhere.test", szUrl));
    }
    EXPECT_TRUE(services.Resolved().empty());
    EXPECT_TRUE(services.Pinged().empty());
}

TEST_F(ProxyReachabilityTest, HostInTheNoProxyListIsCheckedAsWithoutProxy) {
    EXPECT_EQ(E_FAIL, Check(L"http://127.0.0.1:3128", L"proxied.test", L"http://far.proxied.test/f.bin"));
    EXPECT_EQ(std::vector<std::string>{"far.proxied.test"}, services.Resolved());
    EXPECT_FALSE(services.Pinged().empty());
    EXPECT_EQ(L"name not resolved", downloader.TaskInfo()->GetFailure().strText);
}

}  // namespace
