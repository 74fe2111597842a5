// What a proxy's refusals read as: a scripted SOCKS5 proxy on loopback answers the
// greeting and the request with the codes a real one sends; the test server plays a
// plain-HTTP proxy that wants credentials.
#ifndef _WIN32
#include "Platform/Inet.h"
#include "Platform/Utf8.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace Platform;

namespace {

// Accepts one connection and speaks SOCKS5 up to its reply: the method it picks
// (0x00 none, 0xFF none acceptable) and then, if it got that far, the reply code.
class ScriptedSocks5 {
public:
    ScriptedSocks5(uint8_t method, uint8_t reply) : m_method(method), m_reply(reply) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t cb = sizeof(addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &cb);
        port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedSocks5() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    ScriptedSocks5(const ScriptedSocks5&) = delete;
    ScriptedSocks5& operator=(const ScriptedSocks5&) = delete;

    uint16_t port = 0;

private:
    void Serve() {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::vector<uint8_t> buf(512);
        if (::recv(c, buf.data(), buf.size(), 0) > 0) {  // version, methods
            const uint8_t choice[] = {5, m_method};
            ::send(c, choice, sizeof(choice), MSG_NOSIGNAL);
            if (m_method == 0 && ::recv(c, buf.data(), buf.size(), 0) > 0) {  // the CONNECT request
                const uint8_t reply[] = {5, m_reply, 0, 1, 0, 0, 0, 0, 0, 0};
                ::send(c, reply, sizeof(reply), MSG_NOSIGNAL);
            }
        }
        ::close(c);
    }
    uint8_t m_method, m_reply;
    int m_fd = -1;
    std::thread m_thread;
};

TEST(InetSocksTest, RefusalsOfTheProxyNameThemselves) {
    struct Case {
        uint8_t method, reply;
        InetError error;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, 4, InetError::ProxyFailed, L"SOCKS5: host unreachable"},
        {0, 3, InetError::ProxyFailed, L"SOCKS5: network unreachable"},
        {0, 5, InetError::ProxyFailed, L"SOCKS5: connection refused"},
        {0, 2, InetError::ProxyFailed, L"SOCKS5: not allowed by the proxy"},
        {0, 1, InetError::ProxyFailed, L"SOCKS5: general failure"},
        {0xFF, 0, InetError::ProxyAuthFailed, L"proxy authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply) + 256 * c.method);
        ScriptedSocks5 proxy(c.method, c.reply);
        HINTERNET hSession = InetOpen(L"test", 0);
        ASSERT_NE(hSession, nullptr);
        SessionOptions options;
        options.strProxy = L"socks5h://127.0.0.1:" + std::to_wstring(proxy.port);
        options.strNoProxy = L"unrelated.invalid";
        ASSERT_TRUE(InternetSetSessionOptions(hSession, options));
        HINTERNET hConnect = InetConnect(hSession, L"server.behind.test", 80, L"", L"", 0);
        HINTERNET hRequest = HttpOpen(hConnect, L"GET", L"/f.bin", 0);
        EXPECT_FALSE(HttpSend(hRequest));
        const InetErrorInfo error = InternetGetLastError();
        EXPECT_EQ(c.error, error.eError);
        EXPECT_EQ(c.text, error.strText);
        InternetCloseHandle(hRequest);
        InternetCloseHandle(hConnect);
        InternetCloseHandle(hSession);
    }
}

// A 407 is the proxy's own answer, never the server's: it fails the request as the proxy's.
TEST(InetSocksTest, PlainHttpProxyAskingForCredentialsFailsTheRequest) {
    TestHttpServer proxy;
    proxy.SetStandingFault("", Fault::MakeStatus(407));
    HINTERNET hSession = InetOpen(L"test", 0);
    SessionOptions options;
    options.strProxy = Utf8ToUtf16(proxy.BaseUrl());
    options.strNoProxy = L"unrelated.invalid";
    ASSERT_TRUE(InternetSetSessionOptions(hSession, options));
    HINTERNET hConnect = InetConnect(hSession, L"server.behind.test", 80, L"", L"", 0);
    HINTERNET hRequest = HttpOpen(hConnect, L"GET", L"/f.bin", 0);
    EXPECT_FALSE(HttpSend(hRequest));
    EXPECT_EQ(InetError::ProxyAuthFailed, InternetGetLastError().eError);
    ASSERT_EQ(1u, proxy.Requests().size());
    EXPECT_EQ("http://server.behind.test/f.bin", proxy.Requests()[0].target);
    InternetCloseHandle(hRequest);
    InternetCloseHandle(hConnect);
    InternetCloseHandle(hSession);
}

}  // namespace
#endif
