#include "CZQDownloader/MultiBlockDownloader.h"

#include "CannedHttpServer.h"
#include "ConnectionHolderTestPeer.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "ProbeTestUtil.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const wchar_t* const kFile = L"MultiBlockDownloader";
const wchar_t* const kGetInfo = L"MultiBlockDownloader::GetInfo";
const wchar_t* const kUntouched = L"untouched";

struct ProbeResult {
    HRESULT hr = E_UNEXPECTED;
    std::wstring strError;
    int64_t i64Size = -1;
    bool bPartial = false;
    bool bSizeUnknown = false;
    std::wstring strFileName;
};

// The messages the probe logged, without the line's prefix and line feed.
std::vector<std::wstring> ProbeMessages(const DebugCapture& log) {
    const std::wstring strPrefix = LogLine(kFile, kGetInfo, L"");
    std::vector<std::wstring> messages;
    for (std::wstring line : log.Lines()) {
        if (line.compare(0, strPrefix.size(), strPrefix) != 0) continue;
        line.erase(0, strPrefix.size());
        if (!line.empty() && line.back() == L'\n') line.pop_back();
        messages.push_back(line);
    }
    return messages;
}

class ProbeTest : public LoggedNetworkTest {
protected:
    void SetUp() override {
        LoggedNetworkTest::SetUp();
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
        server.AddFile("/file.bin", 1500);
    }

    // Connects the downloader to the URL and runs one probe.
    ProbeResult Probe(const std::string& strUrl, bool bTryPartial) {
        EXPECT_EQ(S_OK, downloader.CreateConnection(W(strUrl).c_str()));
        return ProbeConnected(bTryPartial);
    }

    ProbeResult ProbeConnected(bool bTryPartial) {
        ProbeResult r;
        wchar_t szError[MBD_ERROR_TEXT_CHARS];
        wcscpy(szError, kUntouched);
        MultiBlockDownloaderTestPeer::ExistingBytes(downloader) = 99;
        r.hr = downloader.GetInfo(bTryPartial, szError);
        r.strError = szError;
        r.i64Size = downloader.TaskInfo()->GetFileSize();
        r.bPartial = downloader.TaskInfo()->GetSupportPartial();
        r.bSizeUnknown = downloader.TaskInfo()->GetSizeUnknown();
        r.strFileName = downloader.TaskInfo()->GetFileName();
        EXPECT_EQ(nullptr, MultiBlockDownloaderTestPeer::ProbeRequest(downloader));
        EXPECT_EQ(0, MultiBlockDownloaderTestPeer::ExistingBytes(downloader));
        return r;
    }

    TestHttpServer server;
    MultiBlockDownloader downloader{7, 4};
};

struct AnswerCase {
    const char* name;
    std::vector<Fault> faults;  // queued for /file.bin
    bool bTryPartial;
    HRESULT hr;
    int64_t i64Size;
    bool bPartial;
    const wchar_t* error;  // kUntouched when the probe succeeds
};

Fault F(Fault::Kind k) { return Fault::Make(k); }

TEST_F(ProbeTest, AnswersOfTheServer) {
    const AnswerCase cases[] = {
        {"206: size from Content-Range", {}, true, S_OK, 1500, true, kUntouched},
        {"ranges ignored: size from Content-Length", {F(Fault::IgnoreRange)}, true, S_OK, 1500, false, kUntouched},
        {"no range support", {F(Fault::NoRangeSupport)}, true, S_OK, 1500, false, kUntouched},
        // A total of "*" says no size: the ranged try fails, and the engine tries without ranges.
        {"asterisk total", {F(Fault::StarTotal)}, true, E_FAIL, 0, false, L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE"},
        {"plain 200 without range header", {}, false, S_OK, 1500, false, kUntouched},
        {"416", {Fault::MakeStatus(416)}, true, E_FAIL, 0, false, L"failed at HttpQueryInfo with HTTP code 416"},
        {"404", {Fault::MakeStatus(404)}, false, E_FAIL, 0, false, L"failed at HttpQueryInfo with HTTP code 404"},
        {"503", {Fault::MakeStatus(503)}, true, E_FAIL, 0, false, L"failed at HttpQueryInfo with HTTP code 503"},
        {"300 is no redirect", {Fault::MakeRedirect(300, "/file.bin")}, true, E_FAIL, 0, false,
         L"failed at HttpQueryInfo with HTTP code 300"},
        // A 200 without a length succeeds with the size unknown (0, no ranges).
        {"chunked 200", {F(Fault::Chunked)}, false, S_OK, 0, false, kUntouched},
        {"close-delimited 200", {F(Fault::CloseDelimited)}, false, S_OK, 0, false, kUntouched},
        {"chunked 200 to a ranged request", {F(Fault::NoLengthChunked)}, true, S_OK, 0, false, kUntouched},
        {"close-delimited 200 to a ranged request", {F(Fault::NoLengthClose)}, true, S_OK, 0, false, kUntouched},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        for (const Fault& f : c.faults) server.PushFault("/file.bin", f);
        const ProbeResult r = Probe(server.Url("/file.bin"), c.bTryPartial);
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(c.i64Size, r.i64Size);
        EXPECT_EQ(c.bPartial, r.bPartial);
        EXPECT_EQ(c.error, r.strError);
        // Every answer here that succeeds with size 0 without ranges sent no length.
        EXPECT_EQ(c.hr == S_OK && c.i64Size == 0 && !c.bPartial, r.bSizeUnknown);
        const std::vector<RequestRecord> requests = server.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("GET", requests[0].method);
        EXPECT_EQ(c.bTryPartial, requests[0].hasRange);
        if (c.bTryPartial) {
            EXPECT_EQ(0, requests[0].rangeStart);
            EXPECT_EQ(1, requests[0].rangeEnd);
        }
    }
}

TEST_F(ProbeTest, LogLinesOfA206AndA200) {
    ASSERT_EQ(S_OK, Probe(server.Url("/file.bin?x=1"), true).hr);
    std::vector<std::wstring> messages = ProbeMessages(log);
    ASSERT_EQ(7u, messages.size());
    EXPECT_EQ(L"MultiBlockDownloader::GetInfo, bTryPartial = 1", messages[0]);
    EXPECT_EQ(L"MBDownloadPart::GetInfo -- OpenRequestFlags = 0x24280000", messages[1]);
    EXPECT_EQ(0u, messages[2].find(L"HttpOpenRequestW(lpszVerb  = GET), m_hRequest = "));
    EXPECT_EQ(8u + 48u, messages[2].size());  // the handle as 8 hexadecimal digits
    EXPECT_EQ(L"target url = /file.bin?x=1", messages[3]);
    EXPECT_EQ(L"dwInfo = 206", messages[4]);
    EXPECT_EQ(0u, messages[5].find(L"HttpQueryInfoW(HTTP_QUERY_CONTENT_RANGE), szInfo = bytes 0-1/1500, dwInfoSize = "));
    EXPECT_EQ(L"Support Partial: true", messages[6]);

    log.Clear();
    ASSERT_EQ(S_OK, ProbeConnected(false).hr);
    messages = ProbeMessages(log);
    ASSERT_EQ(8u, messages.size());
    EXPECT_EQ(L"MultiBlockDownloader::GetInfo, bTryPartial = 0", messages[0]);
    EXPECT_EQ(L"dwInfo = 200", messages[4]);
    EXPECT_EQ(0u, messages[5].find(L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), dwInfoSize = "));
    EXPECT_EQ(L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), szInfo = 1500, total size = 1500", messages[6]);
    EXPECT_EQ(L"Support Partial: false", messages[7]);
}

TEST_F(ProbeTest, FailureLogsSupportPartialFalseAndGivesNoTextWithoutBuffer) {
    server.PushFault("/file.bin", Fault::MakeStatus(404));
    ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/file.bin")).c_str()));
    EXPECT_EQ(E_FAIL, downloader.GetInfo(true, nullptr));
    const std::vector<std::wstring> messages = ProbeMessages(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(L"Support Partial: false", messages.back());
    // Failure texts go to the buffer only, never to the log.
    EXPECT_EQ(std::wstring::npos, AllLines().find(L"failed at"));
}

TEST_F(ProbeTest, UnreachablePortFailsAtSend) {
    const ProbeResult r = Probe("http://127.0.0.1:1/file.bin", true);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(L"failed at HttpSendRequestExW", r.strError);
    EXPECT_EQ(0, r.i64Size);
}

TEST_F(ProbeTest, RedirectChainsAreFollowed) {
    server.PushFault("/a", Fault::MakeRedirect(302, "/b"));
    server.PushFault("/b", Fault::MakeRedirect(302, server.Url("/file.bin?sig=1")));
    const ProbeResult r = Probe(server.Url("/a"), true);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(1500, r.i64Size);
    EXPECT_TRUE(r.bPartial);
    EXPECT_EQ(L"file.bin", r.strFileName);
    std::vector<std::string> targets;
    for (const RequestRecord& rec : server.Requests()) targets.push_back(rec.target);
    EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/file.bin?sig=1"}), targets);
    // The bare path was prefixed with scheme, host and the written port.
    EXPECT_EQ(W(server.Url("/file.bin?sig=1")), downloader.TaskInfo()->GetDownloadUrl());
    EXPECT_EQ(L"?sig=1", ConnectionHolderTestPeer::Url(downloader).strExtraInfo);
    EXPECT_EQ(1u, log.Count(L"HttpQueryInfoW(HTTP_QUERY_LOCATION), szInfo = /b, dwInfoSize = "));
}

TEST_F(ProbeTest, RedirectToAnotherServerMovesTheConnection) {
    TestHttpServer other;
    other.AddFile("/real/name.iso", 4096);
    server.PushFault("/file.bin", Fault::MakeRedirect(302, other.Url("/real/name.iso")));
    const ProbeResult r = Probe(server.Url("/file.bin"), true);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(4096, r.i64Size);
    EXPECT_EQ(L"name.iso", r.strFileName);
    EXPECT_EQ(W(other.Url("/real/name.iso")), downloader.TaskInfo()->GetDownloadUrl());
    // Later requests on the held connection reach the new server.
    server.ClearRequests();
    EXPECT_EQ(S_OK, ProbeConnected(false).hr);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(2u, other.Requests().size());
}

TEST_F(ProbeTest, RedirectTargetsThatFailWithoutText) {
    TestHttpServer other;
    struct Case {
        const char* name;
        std::string location;
        std::function<void()> setUp;
    } cases[] = {
        {"scheme that is not http", "ftp://127.0.0.1:" + std::to_string(other.port()) + "/f", [] {}},
        {"unresolvable host", "http://nowhere.test/f", [this] { services.SetUnresolvable("nowhere.test"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        server.PushFault("/file.bin", Fault::MakeRedirect(302, c.location));
        const ProbeResult r = Probe(server.Url("/file.bin"), true);
        EXPECT_EQ(E_FAIL, r.hr);
        EXPECT_EQ(kUntouched, r.strError);
        EXPECT_EQ(0, r.i64Size);
    }
    EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ProbeTest, RedirectChainStopsAtTheBound) {
    for (int i = 1; i <= 3 * MBD_MAX_REDIRECTS; ++i) {
        server.PushFault("/chain", Fault::MakeRedirect(302, "/chain?hop=" + std::to_string(i)));
    }
    const ProbeResult r = Probe(server.Url("/chain"), true);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(L"failed at HttpQueryInfo with HTTP code 302", r.strError);
    EXPECT_EQ(static_cast<size_t>(MBD_MAX_REDIRECTS) + 1, server.Requests().size());
    EXPECT_EQ(1u, log.Count(L"[ERROR]GetInfo, more than 10 redirects"));
}

// Back to a URL the probe has been at: named at once instead of running to the bound.
TEST_F(ProbeTest, RedirectLoopsEndAtTheFirstReturn) {
    server.SetStandingFault("/loop", Fault::MakeRedirect(302, "/loop"));
    server.SetStandingFault("/ping", Fault::MakeRedirect(302, "/pong"));
    server.SetStandingFault("/pong", Fault::MakeRedirect(307, "/ping"));
    const struct {
        const char* start;
        size_t requests;
    } cases[] = {{"/loop", 1}, {"/ping", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        server.ClearRequests();
        const ProbeResult r = Probe(server.Url(c.start), true);
        EXPECT_EQ(E_FAIL, r.hr);
        EXPECT_EQ(c.requests, server.Requests().size());
        EXPECT_EQ(L"redirect loop", downloader.TaskInfo()->GetFailure().strText);
        EXPECT_TRUE(downloader.TaskInfo()->GetFailure().bPermanent);
    }
}

TEST_F(ProbeTest, TenRedirectsAreStillFollowed) {
    for (int i = 0; i < MBD_MAX_REDIRECTS; ++i) {
        server.PushFault("/hop" + std::to_string(i), Fault::MakeRedirect(302, "/hop" + std::to_string(i + 1)));
    }
    server.AddFile("/hop" + std::to_string(MBD_MAX_REDIRECTS), 10);
    const ProbeResult r = Probe(server.Url("/hop0"), true);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(10, r.i64Size);
}

// Location values as long as a URL may be: a signed URL of 900 characters and the limit.
TEST_F(ProbeTest, LongRedirectTargets) {
    const std::string strBase = server.Url("/file.bin?X-Signature=");
    auto target = [&](size_t cchTotal) { return strBase + std::string(cchTotal - strBase.size(), 'f'); };
    struct Case {
        size_t cch;
        HRESULT hr;
        const wchar_t* error;
    } cases[] = {{900, S_OK, kUntouched},
                 {2082, S_OK, kUntouched},
                 {2083, E_FAIL, L"failed at HttpQueryInfo HTTP_QUERY_LOCATION"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cch);
        server.ClearRequests();
        server.PushFault("/start", Fault::MakeRedirect(302, target(c.cch)));
        const ProbeResult r = Probe(server.Url("/start"), true);
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(c.error, r.strError);
        if (c.hr == S_OK) {
            EXPECT_EQ(1500, r.i64Size);
            ASSERT_EQ(2u, server.Requests().size());
            EXPECT_EQ(target(c.cch).substr(server.BaseUrl().size()), server.Requests()[1].target);
            EXPECT_EQ(W(target(c.cch)), downloader.TaskInfo()->GetDownloadUrl());
        } else {
            EXPECT_EQ(1u, server.Requests().size());
        }
    }
}

std::string Head(const std::string& strStatus, const std::vector<std::string>& headers) {
    std::string str = "HTTP/1.1 " + strStatus + "\r\nConnection: close\r\n";
    for (const std::string& h : headers) str += h + "\r\n";
    return str + "\r\n";
}

// Heads the regular test server never sends.
TEST_F(ProbeTest, UnusualHeads) {
    const std::string strRange259 = "bytes 0-1/" + std::string(259 - 14, '0') + "1500";
    const std::string strLength259 = std::string(259 - 4, '0') + "1500";
    struct Case {
        const char* name;
        std::string response;
        bool bTryPartial;
        HRESULT hr;
        int64_t i64Size;
        bool bPartial;
        const wchar_t* error;
    } cases[] = {
        {"200 without length to a ranged request", Head("200 OK", {"Transfer-Encoding: chunked"}) + "0\r\n\r\n", true,
         S_OK, 0, false, kUntouched},
        {"206 without length to a probe without range",
         Head("206 Partial Content", {"Content-Range: bytes 0-1/1500", "Transfer-Encoding: chunked"}) + "0\r\n\r\n",
         false, E_FAIL, 0, false, L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH"},
        {"Content-Range without total", Head("206 Partial Content", {"Content-Range: bytes 0-1", "Content-Length: 2"}) + "ab",
         true, E_FAIL, 0, false, L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE"},
        {"206 without Content-Range", Head("206 Partial Content", {"Content-Length: 2"}) + "ab", true, E_FAIL, 0, false,
         L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE"},
        {"Content-Range of 259 characters", Head("206 Partial Content", {"Content-Range: " + strRange259, "Content-Length: 2"}) + "ab",
         true, S_OK, 1500, true, kUntouched},
        {"Content-Range of 260 characters",
         Head("206 Partial Content", {"Content-Range: " + strRange259 + "0", "Content-Length: 2"}) + "ab", true, E_FAIL, 0,
         false, L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE"},
        {"Content-Length of 259 characters", Head("200 OK", {"Content-Length: " + strLength259}), false, S_OK, 1500, false,
         kUntouched},
        {"Content-Length of 260 characters", Head("200 OK", {"Content-Length: 0" + strLength259}), false, E_FAIL, 0, false,
         L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH"},
        {"206 to a probe without range: Content-Length",
         Head("206 Partial Content", {"Content-Range: bytes 0-1/1500", "Content-Length: 2"}) + "ab", false, S_OK, 2, false,
         kUntouched},
        {"302 without Location", Head("302 Found", {"Content-Length: 0"}), true, E_FAIL, 0, false,
         L"failed at HttpQueryInfo HTTP_QUERY_LOCATION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedHttpServer canned({c.response});
        const ProbeResult r = Probe(canned.Url("/file.bin"), c.bTryPartial);
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(c.i64Size, r.i64Size);
        EXPECT_EQ(c.bPartial, r.bPartial);
        EXPECT_EQ(c.error, r.strError);
        downloader.CloseConnection();
    }
}

TEST_F(ProbeTest, HttpsProbeAndBarePathRedirect) {
    TestHttpServer::Options options;
    options.https = true;
    TestHttpServer secure(options);
    ScopedCaBundle ca(secure.CaFile());
    secure.AddFile("/big.bin", 64u << 20);
    secure.PushFault("/start", Fault::MakeRedirect(302, "/big.bin"));
    const ProbeResult r = Probe(secure.Url("/start"), true);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(int64_t{64} << 20, r.i64Size);
    EXPECT_TRUE(r.bPartial);
    EXPECT_EQ(W(secure.Url("/big.bin")), downloader.TaskInfo()->GetDownloadUrl());
    EXPECT_EQ(2u, log.Count(L"OpenRequestFlags = 0x24A80000"));  // before and after the redirect
}

TEST_F(ProbeTest, HttpsWithAnUntrustedCertificateFailsAtSend) {
    TestHttpServer::Options options;
    options.https = true;
    options.cert = TestHttpServer::Cert::UnknownCa;
    TestHttpServer secure(options);
    ScopedCaBundle ca(secure.CaFile());
    secure.AddFile("/f.bin", 100);
    const ProbeResult r = Probe(secure.Url("/f.bin"), true);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(L"failed at HttpSendRequestExW", r.strError);
}

// The cracked path as the connection left it decides the derived name.
TEST_F(ProbeTest, DerivedFileNames) {
    struct Case {
        std::wstring path;
        std::wstring extra;
        std::wstring name;
    } cases[] = {
        {L"/dir/setup.exe", L"", L"setup.exe"},
        {L"/dir/setup.exe", L"?name=other.bin#frag", L"setup.exe"},
        {L"/setup.exe", L"", L"setup.exe"},
        {L"/dir/ab", L"", L"ab"},
        {L"/dir/...", L"", L"..."},
        {L"/dir/a%2Fb", L"", L"Unknown"},  // decoded, a separator appears
        {L"/dir/my%20file%20%C3%A9.bin", L"", L"my file \x00e9.bin"},
        {L"/dir/bad%C3%28.bin", L"", L"bad%C3(.bin"},  // an invalid sequence stays escaped
        {L"/dir/%2e%2E", L"", L"Unknown"},
        {L"/dir/%00.bin", L"", L"Unknown"},
        {L"/dir/a", L"", L"Unknown"},
        {L"/dir/", L"", L"Unknown"},
        {L"", L"", L"Unknown"},
        {L"", L"?file=x.bin", L"Unknown"},
        {L"/dir/..", L"", L"Unknown"},
        {L"/dir/a\\b.exe", L"", L"Unknown"},
        {L"/dir/..\\..\\evil.exe", L"", L"Unknown"},
        {L"/dir/a\tb.exe", L"", L"Unknown"},
        {L"/dir/a\x7f" L"b.exe", L"", L"Unknown"},
        {L"/dir/a\x85" L"b.exe", L"", L"Unknown"},
        {L"/dir/\x4e0b\x8f7d.zip", L"", L"\x4e0b\x8f7d.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.path + c.extra));
        downloader.TaskInfo()->SetFileName(L"");
        ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/")).c_str()));
        ConnectionHolderTestPeer::Url(downloader).strUrlPath = c.path;
        ConnectionHolderTestPeer::Url(downloader).strExtraInfo = c.extra;
        EXPECT_EQ(c.name, ProbeConnected(true).strFileName);
    }
}

TEST_F(ProbeTest, GivenFileNameIsKept) {
    downloader.TaskInfo()->SetFileName(L"mine.bin");
    EXPECT_EQ(L"mine.bin", Probe(server.Url("/file.bin"), true).strFileName);
    server.PushFault("/file.bin", Fault::MakeStatus(404));
    EXPECT_EQ(L"mine.bin", Probe(server.Url("/file.bin"), true).strFileName);
}

TEST_F(ProbeTest, ObjectNameUpToTheUrlLimit) {
    struct Case {
        size_t cchExtra;
        HRESULT hr;
        const wchar_t* error;
    } cases[] = {{2082 - 9, S_OK, kUntouched}, {2083 - 9, E_FAIL, L"failed at HttpOpenRequest"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cchExtra);
        server.ClearRequests();
        ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/file.bin")).c_str()));
        ConnectionHolderTestPeer::Url(downloader).strExtraInfo = L"?" + std::wstring(c.cchExtra - 1, L'q');
        const ProbeResult r = ProbeConnected(true);
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(c.error, r.strError);
        EXPECT_EQ(c.hr == S_OK ? 1u : 0u, server.Requests().size());
    }
}

}  // namespace

// Every redirect status is followed; Location is a reference resolved against the URL
// it came from, absolute only with a scheme.
TEST_F(ProbeTest, RedirectStatusesAndReferences) {
    const std::string strPort = std::to_string(server.port());
    server.AddFile("/a/ok/t.bin", 700);
    server.AddFile("/pub/http_t.bin", 800);
    struct Case {
        int status;
        std::string start;
        std::string location;
        std::string target;  // what the second request asks for
        int64_t size;
        const wchar_t* name;
    } cases[] = {
        {301, "/s1", "/file.bin", "/file.bin", 1500, L"file.bin"},
        {302, "/s2", "/file.bin", "/file.bin", 1500, L"file.bin"},
        {303, "/s3", "/file.bin", "/file.bin", 1500, L"file.bin"},
        {307, "/s4", "/file.bin", "/file.bin", 1500, L"file.bin"},
        {308, "/s5", "/file.bin", "/file.bin", 1500, L"file.bin"},
        {302, "/a/b/start", "../ok/t.bin", "/a/ok/t.bin", 700, L"t.bin"},
        {302, "/a/ok/x", "t.bin", "/a/ok/t.bin", 700, L"t.bin"},
        {302, "/s6", "/pub/http_t.bin", "/pub/http_t.bin", 800, L"http_t.bin"},
        {302, "/s7", "//127.0.0.1:" + strPort + "/file.bin", "/file.bin", 1500, L"file.bin"},
        {302, "/s8", "HTTP://127.0.0.1:" + strPort + "/file.bin?v=1", "/file.bin?v=1", 1500, L"file.bin"},
        {302, "/file.bin?v=1", "?v=2", "/file.bin?v=2", 1500, L"file.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        server.ClearRequests();
        downloader.TaskInfo()->SetFileName(L"");
        server.PushFault(c.start.substr(0, c.start.find('?')), Fault::MakeRedirect(c.status, c.location));
        const ProbeResult r = Probe(server.Url(c.start), true);
        EXPECT_EQ(S_OK, r.hr);
        EXPECT_EQ(c.size, r.i64Size);
        EXPECT_EQ(c.name, r.strFileName);
        const std::vector<RequestRecord> requests = server.Requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(c.target, requests[1].target);
    }
}

// The bound counts both tries: a chain the ranged try gave up on is not carried on
// without ranges, and the file is never named from the middle of that chain.
TEST_F(ProbeTest, RedirectBoundHoldsAcrossBothTries) {
    for (int i = 0; i < 15; ++i) {
        server.PushFault("/hop" + std::to_string(i), Fault::MakeRedirect(302, "/hop" + std::to_string(i + 1)));
    }
    server.AddFile("/hop15", 10);
    ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/start/hop0")).c_str()));
    server.PushFault("/start/hop0", Fault::MakeRedirect(302, "/hop0"));
    EXPECT_EQ(E_FAIL, downloader.GetInfo(true, nullptr));
    EXPECT_EQ(E_FAIL, downloader.GetInfo(false, nullptr));
    EXPECT_EQ(static_cast<size_t>(MBD_MAX_REDIRECTS) + 2, server.Requests().size());
    EXPECT_EQ(L"hop0", downloader.TaskInfo()->GetFileName());  // from where the probe began
}

// A first try that fails names nothing for good: the second try's final URL decides.
TEST_F(ProbeTest, SecondTryNamesTheFileFromWhereItEnds) {
    server.AddFile("/real/final.iso", 300);
    server.PushFault("/start.bin", Fault::MakeStatus(416));
    server.PushFault("/start.bin", Fault::MakeRedirect(302, "/real/final.iso"));
    ASSERT_EQ(S_OK, downloader.CreateConnection(W(server.Url("/start.bin")).c_str()));
    EXPECT_EQ(E_FAIL, downloader.GetInfo(true, nullptr));
    EXPECT_EQ(L"start.bin", downloader.TaskInfo()->GetFileName());
    EXPECT_EQ(S_OK, downloader.GetInfo(false, nullptr));
    EXPECT_EQ(L"final.iso", downloader.TaskInfo()->GetFileName());
}

TEST_F(ProbeTest, ContentDispositionNamesTheFileWhenTheHostGaveNone) {
    struct Case {
        std::string header;
        const wchar_t* name;
    } cases[] = {
        {"attachment; filename=\"report 1.pdf\"", L"report 1.pdf"},
        {"attachment; filename=plain.txt; filename*=UTF-8''%E2%82%AC%20rates.txt", L"\x20ac rates.txt"},
        {"attachment; filename=\"../../etc/passwd\"", L"Unknown"},
        {"inline", L"file.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        server.SetFileHeader("/file.bin", "Content-Disposition: " + c.header);
        downloader.TaskInfo()->SetFileName(L"");
        EXPECT_EQ(c.name, Probe(server.Url("/file.bin"), true).strFileName);
    }
    downloader.TaskInfo()->SetFileName(L"mine.bin");
    MultiBlockDownloaderTestPeer::SetNameFromProbe(downloader, false);
    EXPECT_EQ(L"mine.bin", Probe(server.Url("/file.bin"), true).strFileName);
}

// The cause of a failed probe, as the task record keeps it for the host.
TEST_F(ProbeTest, FailureCauses) {
    TestHttpServer::Options options;
    options.https = true;
    struct Case {
        const char* name;
        std::function<std::string()> url;
        uint32_t status;
        const wchar_t* cause;
        bool permanent;
    } cases[] = {
        {"404", [&] { server.PushFault("/file.bin", Fault::MakeStatus(404)); return server.Url("/file.bin"); }, 404,
         L"HTTP 404 Not Found", true},
        {"503", [&] { server.PushFault("/file.bin", Fault::MakeStatus(503)); return server.Url("/file.bin"); }, 503,
         L"HTTP 503 Service Unavailable", false},
        {"refused", [] { return std::string("http://127.0.0.1:1/file.bin"); }, 0, L"connection refused", false},
        {"redirect loop",
         [&] {
             server.SetStandingFault("/loop", Fault::MakeRedirect(302, "/loop"));
             return server.Url("/loop");
         },
         0, L"redirect loop", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strUrl = c.url();
        EXPECT_EQ(E_FAIL, Probe(strUrl, true).hr);
        const FailureCause cause = downloader.TaskInfo()->GetFailure();
        EXPECT_EQ(c.status, cause.dwHttpStatus);
        EXPECT_EQ(c.cause, cause.strText);
        EXPECT_EQ(c.permanent, cause.bPermanent);
        EXPECT_TRUE(log.Contains(std::wstring(L"[ERROR]GetInfo, cause: ") + c.cause));
    }
}

// Certificates that fail verification name why; each is a permanent cause.
TEST_F(ProbeTest, TlsFailureCauses) {
    struct Case {
        TestHttpServer::Cert cert;
        const wchar_t* cause;
    } cases[] = {
        {TestHttpServer::Cert::Expired, L"TLS: certificate has expired"},
        {TestHttpServer::Cert::UnknownCa, L"TLS: unknown issuer"},
        {TestHttpServer::Cert::WrongHost, L"TLS: host name mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.cause));
        TestHttpServer::Options options;
        options.https = true;
        options.cert = c.cert;
        TestHttpServer secure(options);
        secure.AddFile("/f.bin", 100);
        ConnectionSettings settings = downloader.Settings();
        settings.session.strCaFile = W(TestCaFile());
        downloader.SetConnectionSettings(settings);
        EXPECT_EQ(E_FAIL, Probe(secure.Url("/f.bin"), true).hr);
        const FailureCause cause = downloader.TaskInfo()->GetFailure();
        EXPECT_EQ(c.cause, cause.strText);
        EXPECT_TRUE(cause.bPermanent);
        // With verification off the same server answers.
        settings.session.bVerifyTls = false;
        downloader.SetConnectionSettings(settings);
        EXPECT_EQ(S_OK, Probe(secure.Url("/f.bin"), true).hr);
        settings.session.bVerifyTls = true;
        downloader.SetConnectionSettings(settings);
    }
}

// The redirect's Location names the user but never the password.
TEST_F(ProbeTest, LocationWithCredentialsIsLoggedWithoutThePassword) {
    server.PushFault("/a", Fault::MakeRedirect(302, "http://joe:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/file.bin"));
    EXPECT_EQ(S_OK, Probe(server.Url("/a"), true).hr);
    EXPECT_EQ(std::wstring::npos, AllLines().find(L"s3cret"));
    EXPECT_TRUE(log.Contains(L"joe:***@127.0.0.1"));
}
