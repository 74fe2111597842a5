// HTTP/2 requests to one server as streams of one connection, against nghttpd on
// loopback with the test CA: a stream nobody reads holds none of the others up, a
// stream closed halfway leaves the connection to the rest, and one stream per
// connection gives each request its own.
#ifndef _WIN32
#include "Platform/Inet.h"
#include "Platform/Utf8.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Each test starts its own nghttpd process on a free loopback port, has it serve one random file
// of about 6 MiB, and reads that file back through several requests at once. Open has to come
// before Sent, because Sent opens its request on the connection handle that Open stored, and Body
// then takes the answer. Each round ends with Close, so the next one starts from a new session.
// Connections are counted as the growth of a running counter, which keeps earlier rounds out of
// the result.
extern char** environ;

using namespace Platform;
using namespace std::chrono_literals;

namespace {

// 6 MiB is exactly 24 buffers of 256 KiB, the size Body reads with; the odd 777 bytes put the end
// of the file off that boundary.
constexpr size_t kFileSize = 6 * 1024 * 1024 + 777;

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ProgramPath(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed again so that nghttpd can bind the port itself.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &cb);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bOk;
}

// nghttpd serving a folder over TLS (h2 through ALPN) with the test server certificate.
class Nghttpd {
public:
    std::string Start(const std::string& root) {
        const std::string program = ProgramPath("nghttpd");
        if (program.empty()) return "nghttpd is not installed (scripts/setup-deps.sh installs nghttp2-server)";
        const TestServerCredentials& cert = TestServerCertificate(TestCertKind::Good);
        Write(m_dir / "cert.pem", cert.certPem);
        Write(m_dir / "key.pem", cert.keyPem);
        port = FreePort();
        const std::string strPort = std::to_string(port), key = m_dir / "key.pem", crt = m_dir / "cert.pem";
        // The list holds bare pointers into program, root, strPort, key and crt, so those strings
        // must live until posix_spawn has returned. nghttpd takes port, private key and
        // certificate by position, in this order.
        std::vector<const char*> argv = {program.c_str(), "--address=127.0.0.1", "-d", root.c_str(), strPort.c_str(),
                                         key.c_str(), crt.c_str(), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
            return "nghttpd could not be started";
        // The spawn returns before the server has bound its port. 200 tries with 25 ms between
        // them give it about 5 seconds.
        for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(25ms);
        return Listening(port) ? std::string() : "nghttpd did not listen";
    }
    // m_pid stays at -1 until a process is spawned, and kill with -1 would signal every process
    // this user may reach, hence the early return. The waitpid reaps the child before the members
    // go.
    ~Nghttpd() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    uint16_t port = 0;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

class InetHttp2StreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(2027);
        content.resize(kFileSize);
        for (char& c : content) c = static_cast<char>(random());
        Write(m_www / "big.bin", content);
        ASSERT_EQ(m_server.Start(m_www.path()), "");
    }

    HINTERNET Open(uint32_t nStreams) {
        m_hSession = InetOpen(L"InetHttp2StreamsTest", 0);
        SessionOptions options;
        options.strCaFile = Utf8ToUtf16(TestCaFile());
        options.eHttpVersion = HttpVersion::Http2;
        options.nStreamsPerConnection = nStreams;
        EXPECT_TRUE(InternetSetSessionOptions(m_hSession, options));
        m_hConnect = InetConnect(m_hSession, L"localhost", m_server.port, L"", L"", 0);
        return m_hConnect;
    }
    // Returns with the body unread, so the caller decides when to read it, and the caller must
    // close the handle. The version check matters because the same bytes would arrive just as well
    // over HTTP/1.1.
    HINTERNET Sent() {
        HINTERNET h = HttpOpen(m_hConnect, L"GET", L"/big.bin", INET_FLAG_SECURE);
        EXPECT_TRUE(HttpSend(h)) << Utf16ToUtf8(InternetGetLastError().strText);
        std::wstring strVersion;
        EXPECT_TRUE(HttpQueryVersion(h, &strVersion));
        EXPECT_EQ(strVersion, L"2");
        return h;
    }
    // Reads up to cbMost bytes of the body (all of it by default).
    static std::string Body(HINTERNET h, size_t cbMost = SIZE_MAX) {
        std::string body;
        std::vector<char> buf(256 * 1024);
        while (body.size() < cbMost) {
            uint32_t cb = 0;
            // The size asked for is capped by what is still wanted, so with cbMost at 1 MiB the
            // body ends at exactly 1 MiB. A failed read and the end of the body both leave the
            // loop; callers tell them apart by comparing the bytes.
            if (!InternetReadFile(h, buf.data(), static_cast<uint32_t>(std::min(buf.size(), cbMost - body.size())), &cb) ||
                cb == 0)
                break;
            body.append(buf.data(), cb);
        }
        return body;
    }
    void Close() {
        InternetCloseHandle(m_hConnect);
        InternetCloseHandle(m_hSession);
        m_hConnect = m_hSession = nullptr;
    }
    void TearDown() override { Close(); }

    std::string content;

private:
    TempDir m_www;
    // Declared after m_www and so destroyed before it: the server is gone before the folder it
    // serves.
    Nghttpd m_server;
    HINTERNET m_hSession = nullptr, m_hConnect = nullptr;
};

TEST_F(InetHttp2StreamsTest, StreamsShareOneConnectionAndNeverHoldEachOtherUp) {
    struct Case {
        uint32_t nStreams;
        uint64_t nConnections;
    };
    // One per connection: every request has its own, all five open at once.
    const Case cases[] = {{100, 1}, {1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nStreams);
        ASSERT_NE(Open(c.nStreams), nullptr);
        const uint64_t nBefore = InternetConnectionsOpened();
        HINTERNET hIdle = Sent(), hCut = Sent(), hFirst = Sent(), hSecond = Sent();

        std::string second;
        // Two streams are drained at the same time, one on each thread. The string second belongs
        // to the reader until the join, so it is compared only after that.
        std::thread reader([&] { second = Body(hSecond); });
        EXPECT_TRUE(Body(hFirst) == content);
        reader.join();
        EXPECT_TRUE(second == content);

        EXPECT_TRUE(Body(hCut, 1024 * 1024) == content.substr(0, 1024 * 1024));
        // About 5 MiB of this body is still to come, and the close must drop it rather than wait
        // for it.
        const auto closing = std::chrono::steady_clock::now();
        InternetCloseHandle(hCut);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);

        HINTERNET hLast = Sent();
        EXPECT_TRUE(Body(hLast) == content);
        EXPECT_TRUE(Body(hIdle) == content);  // paused all along, whole at the end
        for (HINTERNET h : {hIdle, hFirst, hSecond, hLast}) InternetCloseHandle(h);
        // The five requests fit on one connection when it may carry 100 streams, and need five
        // when it carries one each.
        EXPECT_EQ(InternetConnectionsOpened() - nBefore, c.nConnections);
        Close();
    }
}

}  // namespace
#endif
