// tavre-get over HTTP/2 against nginx on loopback: h2 through ALPN with the test CA, h2c
// with prior knowledge, and what holds on HTTP/1.1 holding there too (ranges, redirects,
// failure causes, an interrupted download resumed with If-Range).
#include "CliTestUtil.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// The size comes to 13,635,809 bytes, an odd number, so the four parts cannot all be equally long,
// and it still prints as "13.0 MiB".
constexpr size_t kFileSize = 13 * 1024 * 1024 + 4321;  // four parts at -x 4

// nginx speaking HTTP/2 over TLS on one port and h2c on another; the access log keeps
// each request's protocol, status and body bytes.
class Http2Nginx {
public:
    explicit Http2Nginx(const std::string& root) : m_root(root) {}
    // Returns an empty string once both ports accept connections, otherwise the reason as text, so
    // a caller comparing with "" gets that reason in its failure message. The ports are picked
    // first because the configuration text has to name them.
    std::string Start() {
        const std::string nginx = FindProgram("nginx");
        if (nginx.empty()) return "nginx is not installed (scripts/setup-deps.sh installs nginx-light)";
        tlsPort = FreeLoopbackPort();
        plainPort = FreeLoopbackPort();
        const TestServerCredentials& cert = TestServerCertificate(TestCertKind::Good);
        const std::string d = m_dir.path();
        WriteFile(d + "/cert.pem", cert.certPem);
        WriteFile(d + "/key.pem", cert.keyPem);
        ::mkdir((d + "/tmp").c_str(), 0755);
        // With no daemon and no master process, nginx stays the very process that m_process
        // started. The temp paths all lie in the test's own directory, so no system directory has
        // to be writable. The log format is read back field by field by the counting methods
        // below, so its order and its four space-separated fields must change together with them.
        // The limit on /slow/ is in bytes per second and applies to each request, not to the
        // server as a whole.
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
             << "events { worker_connections 256; }\nhttp {\n"
             << "  log_format v '$server_protocol $status $body_bytes_sent $connection';\n  access_log " << d << "/access.log v;\n"
             << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
             << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d
             << "/tmp;\n  root " << m_root << ";\n"
             << "  server {\n    listen 127.0.0.1:" << tlsPort << " ssl http2;\n    ssl_certificate " << d
             << "/cert.pem;\n    ssl_certificate_key " << d << "/key.pem;\n"
             << "    location /slow/ { alias " << m_root << "/; limit_rate 1000000; }\n"
             << "    location = /moved { return 301 /file.bin; }\n  }\n"
             << "  server {\n    listen 127.0.0.1:" << plainPort << " http2;\n  }\n}\n";
        WriteFile(d + "/nginx.conf", conf.str());
        if (!m_process.Start({nginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d))
            return "nginx could not be started";
        // A started process is not yet a listening one: without this wait the first request could
        // be refused. The error log goes into the message, as nginx reports configuration and bind
        // errors there.
        if (!WaitForPort(tlsPort, 10s) || !WaitForPort(plainPort, 10s))
            return "nginx did not listen: " + ReadFile(d + "/error.log") + m_process.Stderr();
        return std::string();
    }
    std::string Tls(const std::string& path) const { return "https://localhost:" + std::to_string(tlsPort) + path; }
    std::string Plain(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(plainPort) + path;
    }
    // Requests logged with that protocol ("HTTP/2.0", "HTTP/1.1").
    size_t Requests(const std::string& protocol) const {
        std::istringstream in(ReadFile(m_dir.path() + "/access.log"));
        size_t n = 0;
        // The protocol is the first field of a log line, and the space after it is compared too,
        // so only the whole field matches. An empty or short line simply doesn't match.
        for (std::string line; std::getline(in, line);) n += line.compare(0, protocol.size() + 1, protocol + " ") == 0;
        return n;
    }
    int64_t BodyBytesSent() const {
        std::istringstream in(ReadFile(m_dir.path() + "/access.log"));
        int64_t total = 0;
        // Extraction goes by whitespace, four words per request, and stops at the first incomplete
        // group. The bytes are those of bodies only, without headers, and a request counts only
        // once nginx has logged its end.
        for (std::string protocol, status, bytes, connection; in >> protocol >> status >> bytes >> connection;)
            total += std::atoll(bytes.c_str());
        return total;
    }
    // The TCP connections the logged requests came on.
    std::set<std::string> Connections() const {
        // nginx gives each connection a serial number, and all HTTP/2 streams on a connection log
        // the same one, so the size of the set is the number of connections used.
        std::istringstream in(ReadFile(m_dir.path() + "/access.log"));
        std::set<std::string> connections;
        for (std::string protocol, status, bytes, connection; in >> protocol >> status >> bytes >> connection;)
            connections.insert(connection);
        return connections;
    }

    // nginx keeps the log open for appending, so after the truncation its next line lands at the
    // new start of the file and no restart is needed.
    void ClearLog() const { std::ofstream(m_dir.path() + "/access.log", std::ios::trunc); }

    uint16_t tlsPort = 0, plainPort = 0;

private:
    std::string m_root;
    // Members are destroyed in reverse order, so the process object goes before the directory its
    // configuration and logs live in.
    TempDir m_dir;
    ChildProcess m_process;
};

// The value of a key in the JSON line of that event; empty when none.
std::string JsonField(const std::string& out, const std::string& event, const std::string& key) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        Json::Value v;
        std::istringstream one(line);
        // Lines that aren't JSON are skipped, so other output may be mixed in. The first line with
        // both the event and the key wins.
        if (!Json::parseFromStream(Json::CharReaderBuilder(), one, &v, nullptr)) continue;
        if (v["event"].asString() == event && v.isMember(key)) return v[key].asString();
    }
    return std::string();
}

class Http2Test : public ::testing::Test {
protected:
    void SetUp() override {
        content = RandomBytes(kFileSize, 20270102);
        WriteFile(www / "file.bin", content);
        ASSERT_EQ(nginx.Start(), "");
    }
    // The test's own flags follow the common ones and the URL comes last. Several cases fetch the
    // same file name into the same directory, hence --overwrite.
    RunResult Get(const std::vector<std::string>& extra, const std::string& url) {
        std::vector<std::string> args = {"--json", "--overwrite", "-x", "4", "-d", downloads.path(), "--tries", "1",
                                         "--ca-certificate", TestCaFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return RunTavreGet(args, 60s);
    }

    // Must stay declared before nginx, whose initializer reads this directory's path.
    TempDir www;
    TempDir downloads;
    std::string content;
    Http2Nginx nginx{www.path()};
};

TEST_F(Http2Test, VersionOptionChoosesWhatTheRequestsSpeak) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string url;
        const char* version;    // what --json reports
        const char* protocol;   // what nginx logged
    };
    // Built inside the test because the URLs contain ports that are known only after SetUp. The
    // redirect leads to /file.bin, so every case ends with the same file to compare.
    const Case cases[] = {
        {"h2 through ALPN", {"--http2"}, nginx.Tls("/file.bin"), "2", "HTTP/2.0"},
        {"redirect over h2", {"--http2"}, nginx.Tls("/moved"), "2", "HTTP/2.0"},
        {"h2c by prior knowledge", {"--http2-prior-knowledge"}, nginx.Plain("/file.bin"), "2", "HTTP/2.0"},
        {"HTTP/1.1 by default", {}, nginx.Tls("/file.bin"), "1.1", "HTTP/1.1"},
        {"--http1.1 after --http2", {"--http2", "--http1.1"}, nginx.Tls("/file.bin"), "1.1", "HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing from case to case, so the count is taken before the run and only
        // the difference is judged.
        const size_t before = nginx.Requests(c.protocol);
        const RunResult r = Get(c.flags, c.url);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // Compared as a bool so that a mismatch doesn't print 13 MiB of binary data.
        EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
        EXPECT_EQ(JsonField(r.out, "done", "http_version"), c.version) << r.out;
        // Told also on the terminal where HTTP/2 was asked for.
        const bool bAsked = !c.flags.empty() && c.flags.back() != "--http1.1";
        // Checks both directions: the version must appear when HTTP/2 was asked for and must be
        // absent otherwise, as with --http2 followed by --http1.1.
        EXPECT_EQ(r.err.find(std::string("(13.0 MiB), HTTP/") + c.version) != std::string::npos, bAsked) << r.err;
        // The probe and the four ranged parts.
        EXPECT_GE(nginx.Requests(c.protocol) - before, 5u);
    }
}

TEST_F(Http2Test, FailureCausesReadAsOverHttp11) {
    const RunResult r = Get({"--http2"}, nginx.Tls("/missing.bin"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // HTTP/2 has no reason phrase.
    EXPECT_EQ(JsonField(r.out, "failed", "cause"), "HTTP 404") << r.out;
    EXPECT_FALSE(FileExists(downloads / "missing.bin"));
}

TEST_F(Http2Test, InterruptedDownloadResumesOverHttp2WithOnlyTheMissingBytes) {
    const std::string session = downloads / "session.json";
    TempDir outDir;
    ChildProcess first;
    // Started as a child rather than through RunTavreGet because it has to be signalled midway.
    // Four parts at 1,000,000 bytes per second each need about 3.4 seconds, which leaves time to
    // interrupt after the first saves.
    ASSERT_TRUE(first.Start({TavreGetPath(), "-q", "--http2", "--ca-certificate", TestCaFile(), "-x", "4", "-d",
                             downloads.path(), "-s", session, nginx.Tls("/slow/file.bin")},
                            outDir.path()));
    // The session is saved every second while bytes flow: interrupted once it holds some.
    WaitUntil([&] { return SavedBytes(ReadFile(session)) >= 1024 * 1024 || !first.Running(); }, 60s);
    // The wait also ends when the process exits, so this tells an early exit from enough saved
    // bytes.
    ASSERT_TRUE(first.Running()) << first.Stdout() << first.Stderr();
    const auto interrupted = std::chrono::steady_clock::now();
    first.Signal(SIGINT);
    // 130 is the shell convention for an end by SIGINT, 128 + 2.
    ASSERT_EQ(first.Wait(60s), 130) << first.Stdout() << first.Stderr();
    // Every stream closes at once: no waiting for the rest of a block.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 5s);
    const int64_t onDisk = SavedBytes(ReadFile(session));
    // Both bounds are needed for the resume to prove anything: some bytes to keep and some still
    // to fetch.
    ASSERT_GT(onDisk, 0);
    ASSERT_LT(onDisk, static_cast<int64_t>(kFileSize));

    std::this_thread::sleep_for(200ms);  // nginx logs the cut streams when it notices
    const int64_t sentBefore = nginx.BodyBytesSent();
    // No URL or directory is given: both have to come from the session file.
    const RunResult second = RunTavreGet({"-q", "--http2", "--ca-certificate", TestCaFile(), "-s", session}, 60s);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
    std::this_thread::sleep_for(200ms);
    const int64_t sentForResume = nginx.BodyBytesSent() - sentBefore;
    constexpr int64_t kCutRequestsInFlight = 1024 * 1024;
    // With 4 MiB saved, 9,441,505 bytes are missing, so nginx may send at most 10,490,097. The
    // allowance leaves room for cut requests of the first run that are logged after sentBefore was
    // read; a download started afresh would exceed the limit once clearly more than 1 MiB had been
    // saved.
    EXPECT_LE(sentForResume, static_cast<int64_t>(kFileSize) - onDisk + 16 + kCutRequestsInFlight);
    EXPECT_GE(sentForResume, static_cast<int64_t>(kFileSize) - onDisk);
}

}  // namespace

namespace {

TEST_F(Http2Test, FilesOfOneServerShareTheConnectionsOfTheParts) {
    constexpr int kSmallFiles = 12;
    std::string list = nginx.Tls("/file.bin") + "\n";
    for (int i = 0; i < kSmallFiles; ++i) {
        // Each small file has its own length, 16,384 to 16,395 bytes, and its own seed, so
        // contents swapped between files on shared connections would show.
        WriteFile(www / ("small" + std::to_string(i)), RandomBytes(16 * 1024 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
        list += nginx.Tls("/small" + std::to_string(i)) + "\n";
    }
    WriteFile(downloads / "list.txt", list);
    struct Case {
        std::vector<std::string> flags;
        size_t nLeast, nMost;  // connections nginx saw
    };
    // By default the four parts go on four connections that the small files share; as
    // streams all go on one; with one stream per connection the four parts alone need four.
    const Case cases[] = {{{}, 4, 4},
                          {{"--http2-parts", "streams"}, 1, 1},
                          {{"--http2-streams", "1"}, 4, 4 + kSmallFiles + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "default" : c.flags.back());
        std::vector<std::string> args = {"--http2", "-j", "5", "-i", downloads / "list.txt"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // The counts below are absolute, not differences, so the lines of the previous case must
        // be gone before the run.
        nginx.ClearLog();
        // Get isn't used here because it ends with a single URL, while these come from the list
        // given with -i.
        const RunResult r = RunTavreGet([&] {
            std::vector<std::string> all = {"-q", "--overwrite", "-x", "4", "-d", downloads.path(), "--tries", "1",
                                            "--ca-certificate", TestCaFile()};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }(), 60s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
        for (int i = 0; i < kSmallFiles; ++i) EXPECT_EQ(ReadFile(downloads / ("small" + std::to_string(i))), ReadFile(www / ("small" + std::to_string(i))));
        EXPECT_GE(nginx.Requests("HTTP/2.0"), 5u + kSmallFiles);
        // Rules out a silent fallback, which would also distort the connection counts.
        EXPECT_EQ(nginx.Requests("HTTP/1.1"), 0u);
        const size_t nConnections = nginx.Connections().size();
        EXPECT_GE(nConnections, c.nLeast);
        EXPECT_LE(nConnections, c.nMost);
    }
}

}  // namespace
