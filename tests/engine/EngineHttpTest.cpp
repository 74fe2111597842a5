// The engine against the loopback test server as an HTTP client: redirects of every kind,
// IPv6, names from the URL and from Content-Disposition, the cause of a failure in the
// task record, and the connection and add-retry options.
#include "EngineTestUtil.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace enginetest;

namespace {

// A real UTF-8 conversion, needed since some texts here, such as the certificate path, come from
// outside the test and may hold more than ASCII.
std::wstring W(const std::string& s) { return Utf8ToUtf16(s); }

class EngineHttpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb)); }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    // Adds the URL and waits for its outcome: EVT_TASK_READY or the failure's status event.
    Notification Add(const std::string& strUrl, const wchar_t* pszName = L"", uint32_t* pnId = nullptr) {
        uint32_t id = 0;
        const std::wstring strWide = W(strUrl);
        // S_OK means only that the add was accepted. Even "not a url" gets it; the failure arrives
        // later as a status event.
        EXPECT_EQ(S_OK, engine->AddTask(strWide.c_str(), L"", pszName, &id));
        if (pnId) *pnId = id;
        Notification n;
        // Matching the id matters because several tests add many tasks to one engine, and the
        // callback also holds the events of the earlier ones.
        EXPECT_TRUE(cb.WaitFor([id](const Notification& e) {
            return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
        }, &n));
        return n;
    }
    Notification WaitFinished(uint32_t id) {
        Notification n;
        EXPECT_TRUE(cb.WaitForEnd(id, &n));
        return n;
    }
    // Returns -1 when the record or the property cannot be read. BOOL is an integer, so this
    // differs from both 0 and 1 and fails a comparison with either.
    BOOL TaskBool(uint32_t id, uint32_t nPropId) {
        void* pv = nullptr;
        if (engine->GetTaskInfo(id, &pv) != S_OK) return -1;
        BOOL b = -1;
        static_cast<ITAVRETaskInfo*>(pv)->GetPropBool(nPropId, &b);
        static_cast<ITAVRETaskInfo*>(pv)->Release();
        return b;
    }
    // Compares the whole target, query included, so "/retry1" does not count requests to
    // "/retry10".
    size_t RequestsTo(const TestHttpServer& s, const std::string& strTarget) {
        size_t n = 0;
        for (const RequestRecord& r : s.Requests()) n += r.target == strTarget;
        return n;
    }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// Each case downloads byte-exact under the name it should get.
TEST_F(EngineHttpTest, RedirectsAndNamesDownloadByteExact) {
    // With three parts allowed, the 9 MiB file behind the redirect chain is also fetched by
    // ranges, while the small files check the plain case.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    TestHttpServer::Options v6;
    v6.bindAddress = "::1";
    std::unique_ptr<TestHttpServer> pServer6;
    // Binding to ::1 throws on a machine without IPv6. The pointer then stays null and only the
    // IPv6 case is left out.
    try {
        pServer6 = std::make_unique<TestHttpServer>(v6);
    } catch (...) {
    }
    // The URL comes from a function because the server's port is known only at run time, and each
    // case also has to install its files and redirects first. The size and seed must repeat those
    // given to AddFile, as the expected bytes are made from them.
    struct Case {
        const char* name;
        std::function<std::string()> setUp;  // returns the URL to add
        const wchar_t* fileName;
        uint64_t size;
        uint32_t seed;
    } cases[] = {
        {"301 303 307 308 chain",
         [&] {
             // The four hops mix the forms of Location: an absolute path, then "c3", which
             // resolves against /c2 to /c3, then a full URL, then a path again. The file name must
             // come from the last URL, not from /c1.
             server.AddFile("/chain/end.bin", 9u << 20, 11);
             server.PushFault("/c1", Fault::MakeRedirect(301, "/c2"));
             server.PushFault("/c2", Fault::MakeRedirect(303, "c3"));
             server.PushFault("/c3", Fault::MakeRedirect(307, server.Url("/c4")));
             server.PushFault("/c4", Fault::MakeRedirect(308, "/chain/end.bin"));
             return server.Url("/c1");
         },
         L"end.bin", 9u << 20, 11},
        {"relative ../ location",
         [&] {
             // Resolved against /a/b/start: the base folder is /a/b/, the ".." leads to /a/, and
             // the result is /a/ok/t.bin.
             server.AddFile("/a/ok/t.bin", 300000, 12);
             server.PushFault("/a/b/start", Fault::MakeRedirect(302, "../ok/t.bin"));
             return server.Url("/a/b/start");
         },
         L"t.bin", 300000, 12},
        {"path holding http",
         [&] {
             // The location contains "http" but begins with a slash, so it must be taken as a path
             // on the same host. Looking for "http" anywhere in the text would mistake it for a
             // full URL.
             server.AddFile("/pub/http_t.bin", 200000, 13);
             server.PushFault("/go", Fault::MakeRedirect(302, "/pub/http_t.bin"));
             return server.Url("/go");
         },
         L"http_t.bin", 200000, 13},
        {"percent-encoded name",
         [&] {
             // %20 becomes a space, and the two bytes %C3%A9 together one letter, U+00E9. In the
             // expected literal the hex escape ends at the first character that is no hex digit,
             // here the dot; a name going on with a to f would need the literal split.
             server.AddFile("/d/my%20file%20%C3%A9.bin", 100000, 14);
             return server.Url("/d/my%20file%20%C3%A9.bin");
         },
         L"my file \x00e9.bin", 100000, 14},
        {"Content-Disposition name",
         [&] {
             // Registered without the query, while the task asks for /get?id=7. The URL alone
             // would give the name "get", so the expected name can come only from the header.
             server.AddFile("/get", 150000, 15);
             // The extended form names the charset, leaves the language between the quotes empty
             // and percent-encodes the value, so it needs decoding before it is a file name.
             server.SetFileHeader("/get", "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9port.pdf");
             return server.Url("/get?id=7");
         },
         L"r\x00e9port.pdf", 150000, 15},
        {"IPv6 literal",
         [&] {
             // An empty URL tells the loop to skip the case.
             if (!pServer6) return std::string();
             pServer6->AddFile("/six/v6.bin", 5u << 20, 16);
             pServer6->PushFault("/six/start", Fault::MakeRedirect(302, "v6.bin"));
             return pServer6->Url("/six/start");
         },
         L"v6.bin", 5u << 20, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strUrl = c.setUp();
        // GTEST_SKIP would return from the whole test, so a missing IPv6 loopback is only printed
        // and the loop goes on.
        if (strUrl.empty()) {
            std::printf("no IPv6 loopback here: case skipped\n");
            continue;
        }
        uint32_t id = 0;
        const Notification ready = Add(strUrl, L"", &id);
        ASSERT_EQ(EVT_TASK_READY, ready.nEvent) << Describe(ready);
        EXPECT_EQ(c.fileName, TaskString(engine.get(), id, PROP_FILE_NAME));
        ASSERT_EQ(S_OK, engine->StartTask(id));
        EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id).nParam2);
        // The name goes back to UTF-8 for the narrow path, which matters for the two names with an
        // accented letter.
        EXPECT_EQ(ContentBytes(c.seed, 0, c.size), ReadFileBytes(dir.path() + "/" + Utf16ToUtf8(c.fileName)));
    }
    if (pServer6) {
        // The Host header carries the literal in brackets.
        const std::vector<RequestRecord> requests = pServer6->Requests();
        ASSERT_FALSE(requests.empty());
        // The port belongs in the header because it is not the default one. The server's records
        // keep header names in lower case, hence "host".
        EXPECT_EQ("[::1]:" + std::to_string(pServer6->port()), requests[0].headers.at("host"));
    }
}

// A failed add's record stays readable when the host asks for it, with the cause.
TEST_F(EngineHttpTest, CauseOfAFailedAdd) {
    ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_FAILED_ADDS, 1));
    // One attempt per add, so each case ends on its first failure and the record holds the cause
    // of that one.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, 1));
    // Makes the lookup fail inside the test services, so the result does not depend on the
    // machine's own name resolution.
    services.SetUnresolvable("no-such-host.invalid");
    server.AddFile("/f.bin", 1000);
    // Builds servers that differ only in their certificate, so a difference in the cause can come
    // only from that.
    auto https = [](TestHttpServer::Cert cert) {
        TestHttpServer::Options o;
        o.https = true;
        o.cert = cert;
        auto p = std::make_shared<TestHttpServer>(o);
        p->AddFile("/f.bin", 1000);
        return p;
    };
    auto expired = https(TestHttpServer::Cert::Expired);
    auto unknownCa = https(TestHttpServer::Cert::UnknownCa);
    auto wrongHost = https(TestHttpServer::Cert::WrongHost);
    // Puts the test CA in force. Without it the expired and the wrong-host certificate could be
    // refused for their issuer, and their own causes would never show.
    ScopedCaBundle ca(TestCaFile());
    // Every case ends in the same HRESULT, so only the record tells them apart. The status is 0
    // and the reason empty where no HTTP answer came. Permanent is 0 for a refused connection and
    // an unresolved name, which may pass with time, and 1 for a 404, a malformed URL and a bad
    // certificate.
    struct Case {
        std::string url;
        HRESULT hr;
        uint32_t status;
        const wchar_t* reason;
        const wchar_t* cause;
        BOOL permanent;
    } cases[] = {
        {server.Url("/missing.bin"), E_MBD_SERVER_FAILED, 404, L"Not Found", L"HTTP 404 Not Found", 1},
        {"http://127.0.0.1:1/f.bin", E_MBD_SERVER_FAILED, 0, L"", L"connection refused", 0},
        {"http://no-such-host.invalid/f.bin", E_MBD_SERVER_FAILED, 0, L"", L"name not resolved", 0},
        {"not a url", E_MBD_SERVER_FAILED, 0, L"", L"malformed URL", 1},
        {expired->Url("/f.bin"), E_MBD_SERVER_FAILED, 0, L"", L"TLS: certificate has expired", 1},
        {unknownCa->Url("/f.bin"), E_MBD_SERVER_FAILED, 0, L"", L"TLS: unknown issuer", 1},
        {wrongHost->Url("/f.bin"), E_MBD_SERVER_FAILED, 0, L"", L"TLS: host name mismatch", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        uint32_t id = 0;
        const Notification n = Add(c.url, L"", &id);
        ASSERT_EQ(EVT_STATUS_CHANGED, n.nEvent) << Describe(n);
        EXPECT_EQ(c.hr, n.hr);
        EXPECT_EQ(c.status, TaskUInt32(engine.get(), id, PROP_LAST_HTTP_STATUS));
        EXPECT_EQ(c.reason, TaskString(engine.get(), id, PROP_LAST_HTTP_REASON));
        EXPECT_EQ(c.cause, TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
        EXPECT_EQ(c.permanent, TaskBool(id, PROP_FAILURE_PERMANENT));
    }
    // The seven failed adds are still readable by id, yet must not be counted as tasks.
    uint32_t ids[1] = {0};
    EXPECT_EQ(S_OK, engine->GetTaskCount(ids));
    EXPECT_EQ(0u, ids[0]) << "a kept record is no task";
    void* pv = nullptr;
    // Id 0 is the first case, the 404, whose record has a value for each of the four properties.
    ASSERT_EQ(S_OK, engine->GetTaskInfo(0, &pv));
    uint32_t nType = 0;
    // Pairs of a property and the type it must report; a host relies on the type to choose the
    // right getter.
    const uint32_t kTypes[][2] = {{PROP_LAST_HTTP_STATUS, PT_UINT32},
                                  {PROP_LAST_HTTP_REASON, PT_STRING},
                                  {PROP_FAILURE_CAUSE, PT_STRING},
                                  {PROP_FAILURE_PERMANENT, PT_BOOL}};
    for (const auto& t : kTypes) {
        EXPECT_EQ(S_OK, static_cast<ITAVRETaskInfo*>(pv)->GetPropType(t[0], &nType));
        EXPECT_EQ(t[1], nType);
    }
    static_cast<ITAVRETaskInfo*>(pv)->Release();
    // Turning the option off also drops the records already kept: id 0 could be read a moment ago
    // and is refused now.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_FAILED_ADDS, 0));
    EXPECT_EQ(E_INVALIDARG, engine->GetTaskInfo(0, &pv)) << "off again: as without the option";
}

// Parts that are refused after a good probe record their cause in the live record.
TEST_F(EngineHttpTest, CauseOfARefusedPart) {
    server.AddFile("/p.bin", 3000);
    uint32_t id = 0;
    // The add has to succeed before the fault is set, since the test is about parts failing after
    // a good probe. Until then the cause is empty.
    ASSERT_EQ(EVT_TASK_READY, Add(server.Url("/p.bin"), L"", &id).nEvent);
    EXPECT_EQ(L"", TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
    server.SetStandingFault("/p.bin", Fault::MakeStatus(503));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    // Polls the record instead of waiting for an event, because the cause must be readable while
    // the task is still live. If the wait runs out, the checks below report it.
    WaitUntil([&] { return !TaskString(engine.get(), id, PROP_FAILURE_CAUSE).empty(); }, kWait);
    EXPECT_EQ(L"HTTP 503 Service Unavailable", TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
    EXPECT_EQ(503u, TaskUInt32(engine.get(), id, PROP_LAST_HTTP_STATUS));
    // A 503 is a passing condition, unlike the 404 of a failed add, which counts as permanent.
    EXPECT_EQ(0, TaskBool(id, PROP_FAILURE_PERMANENT));
    // Nothing here waits for the task to end by itself, so it is removed, and the removal awaited,
    // before the fixture goes away.
    ASSERT_EQ(S_OK, engine->RemoveTask(id));
    EXPECT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id));
}

// Attempts and pauses of an add, and the end at once on a permanent cause.
TEST_F(EngineHttpTest, AddRetryOptions) {
    // There is one pause fewer than attempts: seven attempts give 14 requests and six pauses. The
    // pause doubles from first, and max caps it, with 0 for no cap: first 5 and max 8 give 5, then
    // 8 instead of 10. With failFast a 404 stops after one attempt, so two requests and no pause.
    struct Case {
        const char* name;
        int status;
        uintptr_t attempts, first, max, failFast;
        size_t requests;                // two per attempt: with and without a range
        std::vector<uint32_t> seconds;  // pauses without their 1 to 3 s of jitter
    } cases[] = {
        {"defaults: seven attempts", 404, 7, 1, 0, 0, 14, {1, 2, 4, 8, 16, 32}},
        {"three attempts, first 5, capped at 8", 503, 3, 5, 8, 0, 6, {5, 8}},
        {"permanent cause ends at once", 404, 7, 1, 0, 1, 2, {}},
        {"a 503 is retried even so", 503, 2, 1, 0, 1, 4, {1}},
        {"a 429 is retried even so", 429, 2, 1, 0, 1, 4, {1}},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Options stay on the engine, so each case sets all four; otherwise it would run with
        // values left by the case before.
        ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, c.attempts));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_BACKOFF_FIRST, c.first));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_BACKOFF_MAX, c.max));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_FAIL_PERMANENT_AT_ONCE, c.failFast));
        // A path of its own for each case keeps the request count from including those of earlier
        // cases.
        const std::string strPath = "/retry" + std::to_string(++nCase);
        server.SetStandingFault(strPath, Fault::MakeStatus(c.status));
        // The services' list of sleeps keeps growing over the cases, so only the entries after
        // this index belong to the current one.
        const size_t nSleepsBefore = services.Sleeps().size();
        const Notification n = Add(server.Url(strPath));
        EXPECT_EQ(EVT_STATUS_CHANGED, n.nEvent);
        EXPECT_EQ(c.requests, RequestsTo(server, strPath));
        const std::vector<uint32_t> sleeps = services.Sleeps();
        // Must stop the test on a mismatch, because the loop below indexes the list by the
        // expected number of pauses.
        ASSERT_EQ(c.seconds.size(), sleeps.size() - nSleepsBefore);
        for (size_t i = 0; i < c.seconds.size(); ++i) {
            // The jitter comes on top of the cap: a pause of 8 seconds may last from 9,000 to
            // 11,000 ms.
            EXPECT_GE(sleeps[nSleepsBefore + i], (c.seconds[i] + 1) * 1000);
            EXPECT_LE(sleeps[nSleepsBefore + i], (c.seconds[i] + 3) * 1000);
        }
    }
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_ADD_ATTEMPTS, 0));
}

TEST_F(EngineHttpTest, AgentAndExtraHeaders) {
    server.AddFile("/h.bin", 100000, 4);
    uint32_t id = 0;
    // Adds once with no option set, to pin the default agent before it is replaced.
    ASSERT_EQ(EVT_TASK_READY, Add(server.Url("/h.bin"), L"one.bin").nEvent);
    EXPECT_EQ("WinInetPost/0.0.4", server.Requests().back().headers.at("user-agent"));

    // Header lines are separated by CR LF. The value "d e" holds a space to show that only the
    // blank after the colon is dropped.
    const std::wstring strAgent = L"tavre-test/1", strHeaders = L"X-Token: abc\r\nX-Other: d e";
    ASSERT_EQ(S_OK, engine->SetOption(OPT_USER_AGENT, reinterpret_cast<uintptr_t>(strAgent.c_str())));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EXTRA_HEADERS, reinterpret_cast<uintptr_t>(strHeaders.c_str())));
    // Forgets the request made with the default agent, which would fail the loop below.
    server.ClearRequests();
    ASSERT_EQ(EVT_TASK_READY, Add(server.Url("/h.bin"), L"two.bin", &id).nEvent);
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id).nParam2);
    const std::vector<RequestRecord> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);  // the probe and a part
    // The probe and the parts must both carry the agent and the headers, so every request is
    // checked. A missing header makes at() throw, which fails the test too.
    for (const RequestRecord& r : requests) {
        EXPECT_EQ("tavre-test/1", r.headers.at("user-agent"));
        EXPECT_EQ("abc", r.headers.at("x-token"));
        EXPECT_EQ("d e", r.headers.at("x-other"));
    }
    // Malformed text and a null pointer are told apart: E_INVALIDARG for a line without a colon,
    // E_POINTER for no text at all.
    const std::wstring strBad = L"no colon here";
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_EXTRA_HEADERS, reinterpret_cast<uintptr_t>(strBad.c_str())));
    EXPECT_EQ(E_POINTER, engine->SetOption(OPT_USER_AGENT, 0));
}

// Which CAs are trusted: the option, else SSL_CERT_FILE, else CURL_CA_BUNDLE; and
// verification turned off on purpose.
TEST_F(EngineHttpTest, CaFileAndVerificationOptions) {
#ifdef _WIN32
    GTEST_SKIP() << "WinINet trusts the system's certificate store only: CA files and their variables do not apply";
#endif
    TestHttpServer::Options o;
    o.https = true;
    TestHttpServer secure(o);
    secure.AddFile("/s.bin", 2000, 6);
    // The first server is already running with the default certificate; only the second one gets
    // the expired one.
    o.cert = TestHttpServer::Cert::Expired;
    TestHttpServer expired(o);
    expired.AddFile("/s.bin", 2000, 6);
    TempDir certs;
    // The file exists but holds no certificate, so a success below shows which source was really
    // used.
    const std::string strGarbage = certs.path() + "/garbage.pem";
    WriteFileBytes(strGarbage, "not a certificate\n");
    ScopedCaBundle restore(strGarbage);  // both variables point at garbage, restored at the end

    EXPECT_EQ(EVT_STATUS_CHANGED, Add(secure.Url("/s.bin")).nEvent) << "no usable CA";
    // The variables change while the engine is running, and each add must follow the new values;
    // reading them just once at Init would fail these checks.
    setenv("SSL_CERT_FILE", TestCaFile().c_str(), 1);
    EXPECT_EQ(EVT_TASK_READY, Add(secure.Url("/s.bin"), L"a.bin").nEvent) << "SSL_CERT_FILE before CURL_CA_BUNDLE";
    // Now the order is reversed: the usable file is only in CURL_CA_BUNDLE. The add must still
    // fail, as a set SSL_CERT_FILE is not passed over for being unusable.
    setenv("SSL_CERT_FILE", strGarbage.c_str(), 1);
    setenv("CURL_CA_BUNDLE", TestCaFile().c_str(), 1);
    ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, 1));
    EXPECT_EQ(EVT_STATUS_CHANGED, Add(secure.Url("/s.bin")).nEvent) << "SSL_CERT_FILE is taken when set";
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(EVT_TASK_READY, Add(secure.Url("/s.bin"), L"b.bin").nEvent) << "then CURL_CA_BUNDLE";

    // Both variables are useless again, so the next success can come only from the option.
    setenv("SSL_CERT_FILE", strGarbage.c_str(), 1);
    setenv("CURL_CA_BUNDLE", strGarbage.c_str(), 1);
    const std::wstring strCa = W(TestCaFile());
    ASSERT_EQ(S_OK, engine->SetOption(OPT_CA_FILE, reinterpret_cast<uintptr_t>(strCa.c_str())));
    uint32_t id = 0;
    ASSERT_EQ(EVT_TASK_READY, Add(secure.Url("/s.bin"), L"c.bin", &id).nEvent) << "the option first";
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id).nParam2);
    EXPECT_EQ(ContentBytes(6, 0, 2000), ReadFileBytes(dir.path() + "/c.bin"));

    // The CA option is still in force and accepted the other server, so what is refused here is
    // the expiry.
    EXPECT_EQ(EVT_STATUS_CHANGED, Add(expired.Url("/s.bin")).nEvent) << "an expired certificate fails";
    ASSERT_EQ(S_OK, engine->SetOption(OPT_TLS_VERIFY, 0));
    ASSERT_EQ(EVT_TASK_READY, Add(expired.Url("/s.bin"), L"d.bin", &id).nEvent) << "unless verification is off";
    // Running the download shows that the parts follow the option too, not just the probe.
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id).nParam2);
}

}  // namespace
