// tavre-get against the loopback test server: why a download failed (each cause its
// own words, quickly), the countdown of a retried add, the HTTP and TLS options, the
// --checksum verdicts, what goes to stdout and stderr, and the exit statuses.
#include "CliTestUtil.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <netdb.h>
#include <openssl/evp.h>
#include <set>
#include <sstream>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSize = 3 * 1024 * 1024 + 17;

std::string DigestHex(const std::string& data, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Every line of stdout is one JSON object with an "event".
std::vector<Json::Value> JsonLines(const std::string& out) {
    std::vector<Json::Value> events;
    Json::CharReaderBuilder builder;
    for (const std::string& line : Lines(out)) {
        Json::Value v;
        std::string errors;
        std::istringstream in(line);
        EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << line << ": " << errors;
        EXPECT_TRUE(v.isObject() && v["event"].isString()) << line;
        events.push_back(v);
    }
    return events;
}

std::vector<std::string> EventNames(const std::vector<Json::Value>& events, unsigned nTask) {
    std::vector<std::string> names;
    for (const Json::Value& e : events) {
        if (e["task"].asUInt() == nTask && e["event"].asString() != "progress") names.push_back(e["event"].asString());
    }
    return names;
}

class TavreGetOptions : public ::testing::Test {
protected:
    void SetUp() override {
        http.AddFile("/file.bin", kSize, 7);
        content = ContentBytes(7, 0, kSize);
    }
    TestHttpServer http;
    TempDir downloads;
    std::string content;
};

// Whether the machine's resolver answers for a name it does not know (inside a private
// network namespace it has nobody to ask).
bool ResolverAnswers(const char* szHost) {
    addrinfo* pResult = nullptr;
    const int rc = getaddrinfo(szHost, nullptr, nullptr, &pResult);
    if (pResult) freeaddrinfo(pResult);
    return rc != EAI_AGAIN && rc != EAI_SYSTEM;
}

// Each failure that retrying cannot mend ends the run at once with its own words, the URL
// (password masked) and the code.
TEST_F(TavreGetOptions, EachFailureEndsQuicklyWithItsOwnCause) {
    http.SetStandingFault("/missing.bin", Fault::MakeStatus(404));
    auto https = [](TestHttpServer::Cert cert) {
        TestHttpServer::Options o;
        o.https = true;
        o.cert = cert;
        auto server = std::make_unique<TestHttpServer>(o);
        server->AddFile("/file.bin", 1000, 3);
        return server;
    };
    const auto expired = https(TestHttpServer::Cert::Expired);
    const auto selfSigned = https(TestHttpServer::Cert::SelfSigned);
    const auto wrongHost = https(TestHttpServer::Cert::WrongHost);
    const std::string ca = expired->CaFile();
    struct Case {
        const char* what;
        std::string url;
        const char* cause;
        std::vector<std::string> extra;
    };
    const std::string base = http.BaseUrl();
    // Without pings, a resolver with nobody to ask means no network: that one is retried.
    const bool bResolverAnswers = ResolverAnswers("no-such-host.invalid");
    const Case cases[] = {
        {"HTTP 404", "http://user:secret@" + base.substr(7) + "/missing.bin", "HTTP 404", {}},
        {"a closed port", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/f.bin", "connection refused", {}},
        {"an unknown name", "http://no-such-host.invalid/f.bin",
         bResolverAnswers ? "name not resolved" : "no network connection",
         bResolverAnswers ? std::vector<std::string>{} : std::vector<std::string>{"--tries", "1"}},
        {"an expired certificate", expired->Url("/file.bin"), "TLS: certificate has expired", {}},
        {"a self-signed certificate", selfSigned->Url("/file.bin"), "TLS: self-signed certificate", {}},
        {"a certificate for another host", wrongHost->Url("/file.bin"), "TLS: host name mismatch", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point start = Clock::now();
        std::vector<std::string> args = {"-d", downloads.path(), "--ca-certificate", ca};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(c.url);
        const RunResult r = RunTavreGet(args, 30s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::cout << "[ measured ] " << c.what << ": exit " << r.exitCode << " after " << seconds << " s\n";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_LT(seconds, 2.0);
        const std::string shown = c.url.find("secret") != std::string::npos
                                      ? "http://user:***@" + base.substr(7) + "/missing.bin"
                                      : c.url;
        EXPECT_NE(r.err.find("tavre-get: failed: " + shown + ": " + c.cause), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(result 0x"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The test CA given with --ca-certificate is trusted; --insecure accepts a self-signed
// server, with a warning.
TEST_F(TavreGetOptions, TheCaFileIsTrustedAndInsecureAcceptsASelfSignedServer) {
    struct Case {
        TestHttpServer::Cert cert;
        bool bInsecure;
    };
    for (const Case& c : {Case{TestHttpServer::Cert::Good, false}, Case{TestHttpServer::Cert::SelfSigned, true}}) {
        SCOPED_TRACE(c.bInsecure ? "--insecure" : "--ca-certificate");
        TestHttpServer::Options o;
        o.https = true;
        o.cert = c.cert;
        TestHttpServer server(o);
        server.AddFile("/file.bin", kSize, 7);
        TempDir dir;
        std::vector<std::string> args = {"-d", dir.path(), server.Url("/file.bin")};
        if (c.bInsecure)
            args.insert(args.begin(), "--insecure");
        else
            args.insert(args.begin(), {"--ca-certificate", server.CaFile()});
        const RunResult r = RunTavreGet(args, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "file.bin") == content);
        EXPECT_EQ(r.err.find("warning: --insecure") != std::string::npos, c.bInsecure) << r.err;
    }
}

// A download whose connections are all down says so (the line "reconnecting", the JSON
// event "stalled" with the cause) and goes on once the server answers again. Two blocks:
// the probe's answer carries the first, the outage comes with the second.
TEST_F(TavreGetOptions, AnOutageMidDownloadIsReportedAndRidesOut) {
    constexpr uint64_t kTwoBlocks = 4 * 1024 * 1024 + kSize;
    http.AddFile("/outage.bin", kTwoBlocks, 7);
    http.PushFault("/outage.bin", Fault());  // the probe
    http.PushFault("/outage.bin", Fault::MakeStatus(503));
    http.PushFault("/outage.bin", Fault::MakeStatus(503));
    const RunResult r = RunTavreGet({"--json", "-x", "1", "-d", downloads.path(), http.Url("/outage.bin")}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(downloads.path() + "/outage.bin") == ContentBytes(7, 0, kTwoBlocks));
    const std::vector<Json::Value> events = JsonLines(r.out);
    const std::vector<std::string> names = EventNames(events, 1);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "added");
    EXPECT_EQ(names[1], "stalled");
    EXPECT_EQ(names.back(), "done");
    for (const Json::Value& e : events) {
        if (e["event"].asString() != "stalled") continue;
        EXPECT_GE(e["attempt"].asUInt(), 2u);
        EXPECT_EQ(e["cause"].asString(), "HTTP 503 Service Unavailable");
    }
}

// An answer that a wait may mend is tried again after a countdown; the last try's
// failure ends the run. A server that recovers is downloaded from.
TEST_F(TavreGetOptions, ATransientFailureIsRetriedWithACountdown) {
    http.SetStandingFault("/busy.bin", Fault::MakeStatus(503));
    const RunResult busy =
        RunTavreGet({"--json", "--tries", "3", "--retry-wait", "0", "-d", downloads.path(), http.Url("/busy.bin")}, 30s);
    EXPECT_EQ(busy.exitCode, 1) << busy.err;
    EXPECT_NE(busy.err.find(http.Url("/busy.bin") + ": retrying in 0 s (2/3): HTTP 503"), std::string::npos)
        << busy.err;
    EXPECT_NE(busy.err.find("retrying in 0 s (3/3): HTTP 503"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.err.find("(4/3)"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("tavre-get: failed: " + http.Url("/busy.bin") + ": HTTP 503"), std::string::npos)
        << busy.err;
    const std::vector<Json::Value> events = JsonLines(busy.out);
    EXPECT_EQ(EventNames(events, 1), (std::vector<std::string>{"added", "retrying", "retrying", "failed"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["exit"].asInt(), 1);
    EXPECT_EQ(events.back()["code"].asString().substr(0, 2), "0x");
    EXPECT_NE(events.back()["cause"].asString().find("HTTP 503"), std::string::npos);

    // Two answers of 503 (the probe's tries), then the file.
    http.PushFault("/file.bin", Fault::MakeStatus(503));
    http.PushFault("/file.bin", Fault::MakeStatus(503));
    const RunResult recovered = RunTavreGet({"--retry-wait", "0", "-d", downloads.path(), http.Url("/file.bin")}, 60s);
    ASSERT_EQ(recovered.exitCode, 0) << recovered.err;
    EXPECT_NE(recovered.err.find("retrying in 0 s (2/5): HTTP 503"), std::string::npos) << recovered.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
}

// The agent and every extra header go with every request: the probe and the parts (of a
// file of three blocks, as the probe's answer carries the first).
TEST_F(TavreGetOptions, TheAgentAndExtraHeadersGoWithEveryRequest) {
    http.AddFile("/three.bin", 8 * 1024 * 1024 + kSize, 7);
    const RunResult r = RunTavreGet({"-q", "-x", "3", "-U", "tavre-test/1.0", "--header", "X-One: 1", "--header",
                                     "X-Two: second value", "-d", downloads.path(), http.Url("/three.bin")},
                                    60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<RequestRecord> requests = http.Requests();
    ASSERT_GE(requests.size(), 3u);
    for (const RequestRecord& rec : requests) {
        SCOPED_TRACE(rec.method + " " + rec.target);
        EXPECT_EQ(rec.headers.count("user-agent") ? rec.headers.at("user-agent") : "", "tavre-test/1.0");
        EXPECT_EQ(rec.headers.count("x-one") ? rec.headers.at("x-one") : "", "1");
        EXPECT_EQ(rec.headers.count("x-two") ? rec.headers.at("x-two") : "", "second value");
    }
}

// --checksum: a good digest is verified; a wrong one fails like a wrong MD5 (status 3,
// nothing under the target name). -o places the file in folders it makes.
TEST_F(TavreGetOptions, ChecksumsAreVerifiedAndAMismatchFailsLikeAWrongMd5) {
    const std::string sha256 = DigestHex(content, EVP_sha256());
    std::string wrong256 = sha256;
    wrong256[10] = wrong256[10] == '0' ? '1' : '0';
    struct Case {
        std::string checksum;
        std::string output;  // -o
        bool bGood;
        std::string verdict;  // on stderr
    };
    const Case cases[] = {
        {"sha-256=" + sha256, "sub/dir/good.bin", true, "SHA-256 verified"},
        {"SHA256=" + wrong256, "bad.bin", false, "SHA-256 mismatch (expected " + wrong256},
        {"sha-1=" + DigestHex(content, EVP_sha1()), "one.bin", true, "SHA-1 verified"},
        {"sha-512=" + std::string(128, 'f'), "five.bin", false, "SHA-512 mismatch"},
        {"md5=" + std::string(32, '0'), "md5.bin", false, "MD5 mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checksum);
        const RunResult r =
            RunTavreGet({"--checksum", c.checksum, "-d", downloads.path(), "-o", c.output, http.Url("/file.bin")}, 60s);
        EXPECT_EQ(r.exitCode, c.bGood ? 0 : 3) << r.err;
        EXPECT_NE(r.err.find(c.verdict), std::string::npos) << r.err;
        EXPECT_EQ(FileExists(downloads / c.output), c.bGood);
        if (c.bGood) {
            EXPECT_TRUE(ReadFile(downloads / c.output) == content);
        } else {
            EXPECT_NE(r.err.find("(result 0xE8251003)"), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(ReadFile(downloads / "bad.tmp") == content);  // kept, as after a wrong MD5
}

// Notices, progress and errors go to stderr; stdout holds only --json's events, one
// object a line. The first failed URL decides the status.
TEST_F(TavreGetOptions, StdoutHoldsOnlyJsonEventsOneALine) {
    http.SetStandingFault("/missing.bin", Fault::MakeStatus(404));
    const std::vector<std::string> urls = {http.Url("/file.bin"), http.Url("/missing.bin")};
    const RunResult plain = RunTavreGet({"-d", downloads.path(), urls[0], urls[1]}, 60s);
    EXPECT_EQ(plain.exitCode, 1) << plain.err;
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(plain.err.find("Saved " + (downloads / "file.bin")), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("tavre-get: failed: " + urls[1] + ": HTTP 404"), std::string::npos) << plain.err;

    TempDir other;
    const RunResult json = RunTavreGet({"--json", "-d", other.path(), urls[0], urls[1]}, 60s);
    EXPECT_EQ(json.exitCode, 1) << json.err;
    EXPECT_EQ(json.err.find("{\""), std::string::npos) << json.err;
    const std::vector<Json::Value> events = JsonLines(json.out);
    const std::set<std::string> known = {"added", "progress", "retrying", "done", "failed"};
    for (const Json::Value& e : events) EXPECT_TRUE(known.count(e["event"].asString())) << e.toStyledString();
    EXPECT_EQ(EventNames(events, 1), (std::vector<std::string>{"added", "done"}));
    EXPECT_EQ(EventNames(events, 2), (std::vector<std::string>{"added", "failed"}));
    for (const Json::Value& e : events) {
        if (e["event"].asString() == "done") {
            EXPECT_EQ(e["url"].asString(), urls[0]);
            EXPECT_EQ(e["file"].asString(), other / "file.bin");
            EXPECT_EQ(e["size"].asInt64(), static_cast<int64_t>(kSize));
        }
        if (e["event"].asString() == "failed") {
            EXPECT_EQ(e["url"].asString(), urls[1]);
            EXPECT_EQ(e["exit"].asInt(), 1);
        }
    }
}

// The statuses that tell cases apart, and the usage shown without an argument.
TEST_F(TavreGetOptions, ExitStatusesTellTheCasesApart) {
    http.SetStandingFault("/missing.bin", Fault::MakeStatus(404));
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* errPart;
    };
    const Case cases[] = {
        {"complete", {"-q", "-d", dir.path(), http.Url("/file.bin")}, 0, ""},
        {"HTTP failure", {"-q", "-d", dir.path(), http.Url("/missing.bin")}, 1, "HTTP 404"},
        {"no argument", {}, 2, "usage: tavre-get [options] URL..."},
        {"bad usage", {"--tries", "x", http.Url("/file.bin")}, 2, "usage: tavre-get"},
        {"unreadable CA file", {"--ca-certificate", dir / "none.pem", http.Url("/file.bin")}, 2, "CA file"},
        {"checksum mismatch",
         {"-q", "-d", dir.path(), "-o", "c.bin", "--checksum", "sha-1=" + std::string(40, '0'), http.Url("/file.bin")},
         3,
         "SHA-1 mismatch"},
        {"a file where the folder should be", {"-q", "-d", dir / "file.bin", http.Url("/file.bin")}, 4,
         "download folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = RunTavreGet(c.args, 60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const RunResult version = RunTavreGet({"--version"}, 20s);
    EXPECT_EQ(version.exitCode, 0);
    for (const char* part : {"tavre-get ", "libtavre ", "libcurl ", "OpenSSL "})
        EXPECT_NE(version.out.find(part), std::string::npos) << version.out;
}

} // namespace

namespace {

// --windows-names: names from the URL and from Content-Disposition that Windows would
// refuse, misread as a device or take as a stream are saved under Windows' rule; without
// it Linux keeps them as given.
TEST_F(TavreGetOptions, WindowsNamesMakeServerNamesValidOnWindows) {
    http.AddFile("/x%3F.bin", 1000, 3);
    http.AddFile("/a%3Ab.bin", 1000, 3);
    http.AddFile("/nul.bin", 1000, 3);
    http.AddFile("/named", 1000, 3);
    http.SetFileHeader("/named", "Content-Disposition: attachment; filename=\"COM1.<report>.txt. \"");
    struct Case {
        const char* path;
        const char* linuxName;
        const char* windowsName;
    } cases[] = {
        {"/x%3F.bin", "x?.bin", "x_.bin"},
        {"/a%3Ab.bin", "a:b.bin", "a_b.bin"},
        {"/nul.bin", "nul.bin", "_nul.bin"},
        {"/named", "COM1.<report>.txt. ", "_COM1._report_.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (const bool bWindows : {false, true}) {
            TempDir dir;
            std::vector<std::string> args = {"-q", "-d", dir.path(), http.Url(c.path)};
            if (bWindows) args.insert(args.begin(), "--windows-names");
            const RunResult r = RunTavreGet(args, 60s);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{bWindows ? c.windowsName : c.linuxName});
        }
    }
}

}  // namespace
