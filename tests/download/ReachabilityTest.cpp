#include "CZQDownloader/MultiBlockDownloader.h"

#include "ConnectionHolderTestPeer.h"
#include "Platform/Net.h"
#include "ProbeTestUtil.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const wchar_t* const kFile = L"MultiBlockDownloader";
// The check and the ping write to the same log, so the function tag is what tells their lines
// apart.
const wchar_t* const kCheck = L"MultiBlockDownloader::CheckServerReachability";
const wchar_t* const kPing = L"MultiBlockDownloader::Ping";

// An answer that arrived, which can still be a failure: the status decides. PING_REQ_TIMED_OUT
// given here logs "Request timed out!", while the same code through NoReply logs it without the
// exclamation mark.
Platform::PingResult Reply(uint32_t dwStatus, uint32_t dwRoundTripMs = 0) {
    Platform::PingResult r;
    r.bReplied = true;
    r.dwStatus = dwStatus;
    r.dwRoundTripMs = dwRoundTripMs;
    return r;
}

// Leaves bReplied at its default, so the code is read as the call's error and not as a reply
// status.
Platform::PingResult NoReply(uint32_t dwError) {
    Platform::PingResult r;
    r.dwError = dwError;
    return r;
}

// The flag, not the number, selects the IcmpCreatefile line; without it an unlisted code is logged
// as GetLastError().
Platform::PingResult NoEchoHandle(uint32_t dwError) {
    Platform::PingResult r = NoReply(dwError);
    r.bNoHandle = true;
    return r;
}

// Also records what each echo request carried.
class EchoRecordingServices : public TestServices {
public:
    Platform::PingResult Ping(uint32_t dwAddress, const void* pPayload, uint32_t cbPayload,
                              uint32_t dwTimeoutMs) override {
        // Built from pointer and length, so a zero byte inside the payload is kept instead of
        // ending the string.
        payloads.emplace_back(static_cast<const char*>(pPayload), cbPayload);
        timeouts.push_back(dwTimeoutMs);
        return TestServices::Ping(dwAddress, pPayload, cbPayload, dwTimeoutMs);
    }
    std::vector<std::string> payloads;
    std::vector<uint32_t> timeouts;
};

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        // By default the first resolver address answers, so a test that needs the fallback must
        // replace this hook.
        services.pingHook = [](const std::string&) { return Reply(Platform::PING_SUCCESS, 23); };
        server.AddFile("/file.bin", 100);
    }
    void TearDown() override { ResetLoggerForTest(); }

    std::wstring CheckLine(const wchar_t* szMessage) const { return LogLine(kFile, kCheck, szMessage); }
    std::wstring PingLine(const std::wstring& strMessage) const { return LogLine(kFile, kPing, strMessage); }
    std::wstring DownloadUrl() const { return downloader.TaskInfo()->GetDownloadUrl(); }

    EchoRecordingServices services;
    DebugCapture log;
    TestHttpServer server;
    // Declared last and so destroyed first, while the server, log and services it works with still
    // exist.
    MultiBlockDownloader downloader{0, 1};
};

TEST_F(ReachabilityTest, LoopbackServerPassesWithoutPing) {
    const std::wstring strUrl = W(server.Url("/file.bin"));
    EXPECT_EQ(S_OK, downloader.CheckServerReachability(strUrl.c_str()));
    EXPECT_TRUE(services.Pinged().empty());
    // The host goes through the lookup even though it is already a numeric address.
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, services.Resolved());
    EXPECT_EQ(strUrl, DownloadUrl());
    EXPECT_EQ(L"/file.bin", ConnectionHolderTestPeer::Url(downloader).strUrlPath);
    EXPECT_TRUE(log.Lines().empty());
}

struct FailureCase {
    const char* name;
    std::function<void(TestServices&)> setUp;
    std::string url;  // "" means the test server's file
    const wchar_t* line;  // nullptr: the check itself logs nothing
    bool bResolves;       // the A lookup was made
};

TEST_F(ReachabilityTest, FailuresLogTheirLineAndPingTheResolver) {
    const FailureCase cases[] = {
        {"not connected", [](TestServices& s) { s.connected = false; }, "",
         L"[ERROR]CheckServerReachability, InternetGetConnectedState() failed!", false},
        {"unresolvable", [](TestServices& s) { s.SetUnresolvable("nowhere.test"); }, "http://nowhere.test/file.bin",
         nullptr, true},
        {"not a URL", [](TestServices&) {}, "not a url", L"[ERROR]CheckServerReachability, InternetCrackUrl() failed!",
         false},
        {"component too long", [](TestServices&) {}, "http://127.0.0.1/" + std::string(2083, 'x'),
         L"[ERROR]CheckServerReachability, InternetCrackUrl() failed!", false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New services for each row, so the recorded pings and lookups start empty; the downloader
        // and the log are shared, hence the Clear() below.
        EchoRecordingServices local;
        local.pingHook = [](const std::string&) { return Reply(Platform::PING_SUCCESS, 23); };
        c.setUp(local);
        log.Clear();
        const std::wstring strUrl = W(c.url.empty() ? server.Url("/file.bin") : c.url);

        EXPECT_EQ(E_FAIL, downloader.CheckServerReachability(strUrl.c_str()));
        // The primary answered, so the secondary is left alone.
        EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, local.Pinged());
        EXPECT_EQ(!local.Resolved().empty(), c.bResolves);
        // The URL is stored even when the check fails, "not a url" included.
        EXPECT_EQ(strUrl, DownloadUrl());
        EXPECT_TRUE(log.Contains(PingLine(L"[SUCCESS]Ping 127.0.0.1, Roundtrip time = 23 ms\n")));
        if (c.line) {
            EXPECT_TRUE(log.Contains(CheckLine(c.line)));
        } else {
            // Searches for the bracketed function tag, so the ping's own line, which is expected
            // here, does not count.
            EXPECT_EQ(0u, log.Count(L"[" + std::wstring(kCheck) + L"]"));
        }
    }
}

TEST_F(ReachabilityTest, FailedPrimaryPingFallsBackToSecondary) {
    services.pingHook = [](const std::string& strAddress) {
        // An unreachable status is a reply, yet it counts as a failed ping and moves on to the
        // second address.
        return strAddress == "127.0.0.1" ? Reply(Platform::PING_DEST_HOST_UNREACHABLE) : Reply(Platform::PING_SUCCESS, 5);
    };
    // Makes the check fail early, since the resolver is pinged only after a failure.
    services.connected = false;
    EXPECT_EQ(E_FAIL, downloader.CheckServerReachability(W(server.Url("/file.bin")).c_str()));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), services.Pinged());
    EXPECT_TRUE(log.Contains(
        PingLine(L"[ERROR]Ping(), IP_DEST_HOST_UNREACHABLE, Destination host was unreachable!")));
    EXPECT_TRUE(log.Contains(PingLine(L"[SUCCESS]Ping 127.0.0.2, Roundtrip time = 5 ms\n")));
}

TEST_F(ReachabilityTest, PingAnswersAndTheirLines) {
    struct Case {
        Platform::PingResult result;
        HRESULT hr;
        std::wstring line;
    } cases[] = {
        {Reply(Platform::PING_SUCCESS, 23), S_OK, L"[SUCCESS]Ping 127.0.0.1, Roundtrip time = 23 ms\n"},
        {Reply(Platform::PING_DEST_NET_UNREACHABLE), E_FAIL,
         L"[ERROR]Ping(), IP_DEST_NET_UNREACHABLE, Destination Network was unreachable!"},
        {Reply(Platform::PING_DEST_HOST_UNREACHABLE), E_FAIL,
         L"[ERROR]Ping(), IP_DEST_HOST_UNREACHABLE, Destination host was unreachable!"},
        {Reply(Platform::PING_REQ_TIMED_OUT), E_FAIL, L"[ERROR]Ping(), IP_REQ_TIMED_OUT, Request timed out!"},
        {NoReply(Platform::PING_BUF_TOO_SMALL), E_FAIL, L"[ERROR]Ping(), IP_BUF_TOO_SMALL, ReplyBufferSize to small"},
        {NoReply(Platform::PING_REQ_TIMED_OUT), E_FAIL, L"[ERROR]Ping(), IP_REQ_TIMED_OUT, Request timed out"},
        {NoReply(13), E_FAIL, L"[ERROR]Ping(), GetLastError() : 13\n"},
        {NoEchoHandle(1), E_FAIL, L"[ERROR]Ping(), IcmpCreatefile returned error: 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.line));
        log.Clear();
        services.pingHook = [&](const std::string&) { return c.result; };
        EXPECT_EQ(c.hr, downloader.Ping("127.0.0.1"));
        // Must be an assertion that stops the test, because the comparison below indexes the first
        // line.
        ASSERT_EQ(1u, log.Lines().size());
        // Every line ends in exactly one line feed, whether the message had one or not.
        std::wstring strExpected = PingLine(c.line);
        if (strExpected.back() != L'\n') strExpected += L'\n';
        EXPECT_EQ(strExpected, log.Lines()[0]);
    }
    // Every echo carries "Data Buffer" with its zero and waits one second.
    for (size_t i = 0; i < services.payloads.size(); ++i) {
        // The 12 bytes are the 11 letters and space of the text plus its terminating zero.
        EXPECT_EQ(std::string("Data Buffer", 12), services.payloads[i]);
        EXPECT_EQ(1000u, services.timeouts[i]);
    }
    // Guards the loop above, which would pass on an empty list. Eight rows give eight requests,
    // the one without an echo handle included.
    EXPECT_EQ(8u, services.payloads.size());
}

// Only full dotted addresses are accepted: three parts, a part above 255 and a host name each fail
// before the services are called, and without a log line.
TEST_F(ReachabilityTest, PingOfAnInvalidAddressSendsNothing) {
    for (const char* szAddress : {"", "127.0.0", "127.0.0.300", "localhost"}) {
        SCOPED_TRACE(szAddress);
        EXPECT_EQ(E_FAIL, downloader.Ping(szAddress));
    }
    EXPECT_TRUE(services.Pinged().empty());
    EXPECT_TRUE(log.Lines().empty());
}

// The real echo service on loopback, where the machine allows ICMP sockets.
TEST_F(ReachabilityTest, RealPingOfLoopbackReportsRoundTrip) {
    // Removes the canned answer set in SetUp.
    services.pingHook = nullptr;
    const HRESULT hr = downloader.Ping("127.0.0.1");
    const bool bNoSocket = log.Count(L"GetLastError()") == 1 || log.Count(L"IcmpCreatefile") == 1;
    // Skips only if the call failed and the log blames the socket or handle; a timeout or an
    // unreachable status still fails the test.
    if (FAILED(hr) && bNoSocket) GTEST_SKIP() << "no ICMP socket on this machine";
    EXPECT_EQ(S_OK, hr);
    // The measured time varies, so the match stops just before it.
    EXPECT_EQ(1u, log.Count(L"[SUCCESS]Ping 127.0.0.1, Roundtrip time = "));
}

TEST_F(ReachabilityTest, RedirectTargetBecomesTheDownloadUrl) {
    // A second server, so the stored URL has to change as a whole and not just in its path.
    TestHttpServer other;
    other.AddFile("/moved.bin", 100);
    server.PushFault("/file.bin", Fault::MakeRedirect(302, other.Url("/moved.bin")));
    ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/file.bin")).c_str()));
    // The connection must be made first; after this step the task holds the redirect's target in
    // place of the address it was given.
    ASSERT_EQ(S_OK, downloader.GetInfo(true, nullptr));
    EXPECT_EQ(W(other.Url("/moved.bin")), DownloadUrl());
    EXPECT_TRUE(services.Pinged().empty());
}

}  // namespace
