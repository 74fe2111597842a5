// The proxy and HTTP version options: what they accept, and a task behind a proxy that
// fails there, named as the proxy's, without a name lookup of its own.
#include "EngineTestUtil.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

#ifdef _WIN32
// WinINet speaks to HTTP proxies and to SOCKS4 ones without credentials only.
constexpr HRESULT kBeyondWinInet = E_NOTIMPL;
#else
constexpr HRESULT kBeyondWinInet = S_OK;
#endif

HRESULT SetText(ITAVREngine* pEngine, int32_t nOption, const wchar_t* psz) {
    return pEngine->SetOption(nOption, reinterpret_cast<uintptr_t>(psz));
}

class EngineProxyTest : public EngineTest {};

TEST_F(EngineProxyTest, OptionsTakeProxyUrlsListsAndVersions) {
    struct Case {
        int32_t option;
        const wchar_t* text;
        HRESULT hr;
    };
    const Case cases[] = {
        {OPT_PROXY, L"", S_OK},
        {OPT_PROXY, L"proxy.example:3128", S_OK},
        {OPT_PROXY, L"http://bob:s%40cret@proxy.example:3128", S_OK},
        {OPT_PROXY, L"https://proxy.example", kBeyondWinInet},
        {OPT_PROXY, L"socks4://127.0.0.9", S_OK},
        {OPT_PROXY, L"socks4://u@127.0.0.9", kBeyondWinInet},
        {OPT_PROXY, L"socks4a://h:1080", kBeyondWinInet},
        {OPT_PROXY, L"socks5://[::1]:1080", kBeyondWinInet},
        {OPT_PROXY, L"socks5h://u:p@h:1080", kBeyondWinInet},
        {OPT_PROXY, L"ftp://h", E_INVALIDARG},
        {OPT_PROXY, L"http://h:99999", E_INVALIDARG},
        {OPT_PROXY, L"http://h/path", E_INVALIDARG},
        {OPT_PROXY, L"http://h\r\n:1", E_INVALIDARG},
        {OPT_PROXY, nullptr, E_POINTER},
        {OPT_NO_PROXY, L"*", S_OK},
        {OPT_NO_PROXY, L"example.com, .example.org 127.0.0.0/8", S_OK},
        {OPT_NO_PROXY, L"a\nb", E_INVALIDARG},
        {OPT_PROXY_CA_FILE, L"ca.pem", S_OK},
        {OPT_PROXY_CA_FILE, L"ca\n.pem", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? Utf16ToUtf8(c.text) : std::string("null"));
        EXPECT_EQ(c.hr, SetText(engine.get(), c.option, c.text));
    }
    EXPECT_EQ(S_OK, engine->SetOption(OPT_HTTP_VERSION, HTTP_VERSION_1_1));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_HTTP_VERSION, HTTP_VERSION_2));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_HTTP_VERSION, HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_HTTP_VERSION, 3));
}

TEST_F(EngineProxyTest, ProxyThatRefusesFailsTheAddWithItsOwnCause) {
#ifdef _WIN32
    GTEST_SKIP() << "WinINet has no SOCKS5 and tells a proxy's connect failure from a server's no further apart";
#endif
    services.SetUnresolvable("far.proxied.test");
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_FAILED_ADDS, 1));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, 1));
    ASSERT_EQ(S_OK, SetText(engine.get(), OPT_PROXY, L"socks5h://127.0.0.1:1"));  // nothing listens there
    ASSERT_EQ(S_OK, SetText(engine.get(), OPT_NO_PROXY, L"unrelated.invalid"));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(L"http://far.proxied.test/f.bin", L"", L"", &id));
    Notification n;
    ASSERT_TRUE(cb.WaitFor([id](const Notification& e) { return e.nEvent == EVT_STATUS_CHANGED && e.nParam1 == id; },
                           &n));
    EXPECT_EQ(E_MBD_SERVER_FAILED, n.hr);
    EXPECT_EQ(L"proxy refused the connection", TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
    EXPECT_TRUE(services.Resolved().empty());
    EXPECT_TRUE(services.Pinged().empty());
}

}  // namespace
