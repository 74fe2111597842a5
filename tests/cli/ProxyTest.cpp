// tavre-get through real proxies on loopback: microsocks (SOCKS5, with and without a
// password), tinyproxy (HTTP, plain and CONNECT), and nginx's stream TLS in front of
// tinyproxy (an https:// proxy). Each run checks the bytes and the proxy's own record.
#include "CliTestUtil.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

constexpr uint64_t kFileSize = 9 * 1024 * 1024 + 77;  // three parts at -x 3

// A proxy program run from a folder of its own, on a free loopback port.
class ProxyProcess {
public:
    // Empty when it listens; otherwise why not.
    std::string StartMicrosocks(const std::string& user = "", const std::string& password = "") {
        const std::string program = FindProgram("microsocks");
        if (program.empty()) return "microsocks is not installed (scripts/setup-deps.sh installs it)";
        port = FreeLoopbackPort();
        std::vector<std::string> argv = {program, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        return Launch(argv);
    }
    // tinyproxy; extra: more configuration lines (BasicAuth).
    std::string StartTinyproxy(const std::string& extra = "") {
        const std::string program = FindProgram("tinyproxy");
        if (program.empty()) return "tinyproxy is not installed (scripts/setup-deps.sh installs it)";
        port = FreeLoopbackPort();
        std::ostringstream conf;
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << (dir / "proxy.log")
             << "\"\nLogLevel Info\nMaxClients 100\nAllow 127.0.0.1\nDisableViaHeader Yes\n" << extra;
        WriteFile(dir / "tinyproxy.conf", conf.str());
        return Launch({program, "-d", "-c", dir / "tinyproxy.conf"});
    }
    // nginx terminating TLS (the test CA's certificate for 127.0.0.1 and localhost) and
    // passing the bytes on to a proxy at backendPort.
    std::string StartTlsFront(uint16_t backendPort) {
        const std::string nginx = FindProgram("nginx");
        const std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
        if (nginx.empty() || !FileExists(module))
            return "nginx with its stream module is not installed (scripts/setup-deps.sh installs them)";
        port = FreeLoopbackPort();
        const TestServerCredentials& cert = TestServerCertificate(TestCertKind::Good);
        WriteFile(dir / "cert.pem", cert.certPem);
        WriteFile(dir / "key.pem", cert.keyPem);
        std::ostringstream conf;
        conf << "load_module " << module << ";\ndaemon off;\nmaster_process off;\npid " << (dir / "nginx.pid")
             << ";\nerror_log " << (dir / "error.log") << ";\nevents { worker_connections 64; }\n"
             << "stream {\n  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate "
             << (dir / "cert.pem") << ";\n    ssl_certificate_key " << (dir / "key.pem") << ";\n"
             << "    proxy_pass 127.0.0.1:" << backendPort << ";\n  }\n}\n";
        WriteFile(dir / "nginx.conf", conf.str());
        return Launch({nginx, "-p", dir.path(), "-c", dir / "nginx.conf", "-e", dir / "error.log"});
    }
    // What the proxy wrote about its clients.
    std::string Log() const { return process.Stdout() + process.Stderr() + ReadFile(dir / "proxy.log"); }
    std::string Url(const std::string& scheme, const std::string& credentials = "") const {
        return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port);
    }

    uint16_t port = 0;

private:
    std::string Launch(const std::vector<std::string>& argv) {
        if (!process.Start(argv, dir.path())) return argv[0] + " could not be started";
        if (!WaitForPort(port, 10s)) return argv[0] + " did not listen: " + Log();
        return std::string();
    }
    TempDir dir;
    ChildProcess process;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The environment of the test run keeps loopback off proxies (no_proxy); these runs
// name their own list so that loopback goes through the proxy.
const char* const kNoProxy = "unrelated.invalid";

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        origin.AddFile("/file.bin", kFileSize, 21);
        secureOrigin.AddFile("/file.bin", kFileSize, 21);
    }
    RunResult Get(const std::vector<std::string>& extra, const std::string& url) {
        std::vector<std::string> args = {"-q", "--overwrite", "-x", "3", "-d", downloads.path(), "--tries", "1",
                                         "--ca-certificate", TestCaFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return RunTavreGet(args, 60s);
    }
    bool GotTheFile() const { return ReadFile(downloads / "file.bin") == ContentBytes(21, 0, kFileSize); }
    std::string LocalhostUrl(const TestHttpServer& server) const {
        return (&server == &secureOrigin ? "https" : "http") + std::string("://localhost:") +
               std::to_string(server.port()) + "/file.bin";
    }

    TestHttpServer origin;
    TestHttpServer secureOrigin{TestHttpServer::Options{true}};
    TempDir downloads;
};

TEST_F(ProxyTest, SocksProxiesCarryEveryPart) {
    ProxyProcess open, locked;
    ASSERT_EQ(open.StartMicrosocks(), "");
    ASSERT_EQ(locked.StartMicrosocks("bob", "s3cret"), "");
    struct Case {
        const char* name;
        ProxyProcess* proxy;
        std::string url;
        const char* logged;  // how microsocks names the server it connected to
    };
    const std::string port = std::to_string(origin.port());
    const Case cases[] = {
        // socks5h hands the name to the proxy: nothing resolves it here.
        {"socks5h", &open, open.Url("socks5h"), "connected to localhost:"},
        {"socks5 resolves locally", &open, open.Url("socks5"), "connected to 127.0.0.1:"},
        {"socks5h with a password", &locked, locked.Url("socks5h", "bob:s3cret@"), "connected to localhost:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Count(c.proxy->Log(), c.logged + port);
        const RunResult r = Get({"--proxy", c.url, "--no-proxy", kNoProxy}, LocalhostUrl(origin));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(GotTheFile());
        // The probe and three parts, each on a connection through the proxy.
        EXPECT_GE(Count(c.proxy->Log(), c.logged + port) - before, 3u) << c.proxy->Log();
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
}

TEST_F(ProxyTest, HttpProxyForwardsPlainRequestsAndTunnelsTls) {
    ProxyProcess proxy, locked;
    ASSERT_EQ(proxy.StartTinyproxy(), "");
    ASSERT_EQ(locked.StartTinyproxy("BasicAuth bob s3cret\n"), "");
    struct Case {
        const char* name;
        ProxyProcess* proxy;
        std::string proxyUrl;
        std::string url;
        std::string logged;
    };
    const std::string plain = LocalhostUrl(origin), secure = LocalhostUrl(secureOrigin);
    const Case cases[] = {
        {"plain", &proxy, proxy.Url("http"), plain, "GET " + plain},
        {"tunnel", &proxy, proxy.Url("http"), secure, "CONNECT localhost:" + std::to_string(secureOrigin.port())},
        {"tunnel with a password", &locked, locked.Url("http", "bob:s3cret@"), secure,
         "CONNECT localhost:" + std::to_string(secureOrigin.port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Count(c.proxy->Log(), c.logged);
        const RunResult r = Get({"--proxy", c.proxyUrl, "--no-proxy", kNoProxy}, c.url);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(GotTheFile());
        EXPECT_GE(Count(c.proxy->Log(), c.logged) - before, 3u) << c.proxy->Log();
    }
}

TEST_F(ProxyTest, HttpsProxyIsReachedOverTlsWithItsOwnCa) {
    ProxyProcess proxy, front;
    ASSERT_EQ(proxy.StartTinyproxy(), "");
    const std::string started = front.StartTlsFront(proxy.port);
    if (started.find("not installed") != std::string::npos) GTEST_SKIP() << started;
    ASSERT_EQ(started, "");
    const std::string url = LocalhostUrl(origin);
    // The servers' CA is not the proxy's: without its own the proxy's certificate fails.
    RunResult r = RunTavreGet({"-q", "-d", downloads.path(), "--tries", "1", "--proxy", front.Url("https"),
                               "--no-proxy", kNoProxy, url},
                              60s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("TLS to the proxy: certificate verification failed"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(downloads / "file.bin"));

    r = RunTavreGet({"-q", "-x", "3", "-d", downloads.path(), "--tries", "1", "--proxy", front.Url("https"),
                     "--proxy-ca-certificate", TestCaFile(), "--no-proxy", kNoProxy, url},
                    60s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(GotTheFile());
    EXPECT_GE(Count(proxy.Log(), "GET " + url), 3u) << proxy.Log();
}

TEST_F(ProxyTest, ProxyFailuresNameTheProxyAndEndAtOnce) {
    ProxyProcess locked, http;
    ASSERT_EQ(locked.StartMicrosocks("bob", "s3cret"), "");
    ASSERT_EQ(http.StartTinyproxy("BasicAuth bob s3cret\n"), "");
    const uint16_t closedPort = FreeLoopbackPort();
    struct Case {
        const char* name;
        std::string proxyUrl;
        std::string url;
        const char* cause;
    };
    const Case cases[] = {
        {"nothing listens", "socks5h://127.0.0.1:" + std::to_string(closedPort), LocalhostUrl(origin),
         "proxy refused the connection"},
        {"http proxy refuses", "http://127.0.0.1:" + std::to_string(closedPort), LocalhostUrl(origin),
         "proxy refused the connection"},
        {"wrong SOCKS password", locked.Url("socks5h", "bob:wrong@"), LocalhostUrl(origin),
         "proxy authentication failed"},
        {"no SOCKS password", locked.Url("socks5h"), LocalhostUrl(origin), "proxy authentication failed"},
        {"wrong tunnel password", http.Url("http", "bob:wrong@"), LocalhostUrl(secureOrigin),
         "proxy authentication failed"},
        {"server behind the proxy refuses", locked.Url("socks5h", "bob:s3cret@"),
         "http://localhost:" + std::to_string(closedPort) + "/file.bin", "SOCKS5: connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = Get({"--tries", "5", "--proxy", c.proxyUrl, "--no-proxy", kNoProxy}, c.url);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
        EXPECT_LT(took, 5s);  // fails at once, without waits between tries
        EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(downloads / "file.bin"));
    }
}

// Restores one environment variable on the way out.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

TEST_F(ProxyTest, EnvironmentNamesTheProxyWhenNoOptionDoes) {
    ProxyProcess socks;
    ASSERT_EQ(socks.StartMicrosocks(), "");
    const std::string logged = "connected to localhost:" + std::to_string(origin.port());
    ScopedEnv noProxy("no_proxy", kNoProxy), upperNoProxy("NO_PROXY", nullptr);
    ScopedEnv http("http_proxy", nullptr), all("all_proxy", nullptr);
    {
        ScopedEnv upper("ALL_PROXY", socks.Url("socks5h").c_str());
        const RunResult r = Get({}, LocalhostUrl(origin));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(GotTheFile());
        EXPECT_GE(Count(socks.Log(), logged), 3u) << socks.Log();
    }
    // A host in no_proxy goes straight to the server.
    ScopedEnv lower("all_proxy", socks.Url("socks5h").c_str());
    ScopedEnv direct("no_proxy", "localhost");
    const size_t before = Count(socks.Log(), logged);
    const RunResult r = Get({}, LocalhostUrl(origin));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(socks.Log(), logged), before);
}

TEST_F(ProxyTest, MalformedProxyIsBadUsageAndItsPasswordIsMasked) {
    for (const char* url : {"ftp://bob:s3cret@proxy.test:21", "socks5h://bob:s3cret@", "http://bob:s3cret@h:1/path"}) {
        SCOPED_TRACE(url);
        const RunResult r = Get({"--proxy", url}, LocalhostUrl(origin));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("--proxy"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
}

}  // namespace
