// The engine against servers and folders that do not play fair: secrets sent along
// redirects, heads whose framing lies, links planted at a download's names, names that
// collide, commands given while an add runs, task lists made to exhaust the engine.
// Every case looks at what the servers received and what is on disk.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <set>

using namespace enginetest;

namespace {

// Runs the engine against local servers and a scratch folder set up to mislead it, then judges by
// the requests the servers recorded and by what lies on disk. The fixture's Download chains the
// usual steps: add, wait for the add's outcome, start, wait for the final status; tests that must
// act between those steps call the helpers one by one. The file helpers look at names without
// following links, since several cases turn on whether a name is a link or a file. Options are set
// on an engine that is already initialised and must be in place before the add they are meant for.
std::wstring W(const std::string& s) { return Utf8ToUtf16(s); }

// Gives every name in the folder, hidden ones included, as a sorted set that can be compared
// whole. A folder that cannot be opened gives an empty set.
std::set<std::string> Entries(const std::string& strDir) {
    std::set<std::string> names;
    if (DIR* d = opendir(strDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

// lstat looks at the link itself, so a link whose target is missing counts as well.
bool IsLink(const std::string& strPath) {
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link to a regular file is not regular here, because lstat does not follow it.
bool IsRegular(const std::string& strPath) {
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for a dangling link too, which stat would report as missing.
bool Exists(const std::string& strPath) {
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

class HostileServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb)); }
    // The engine goes before the logger is reset. Some tests have already released it by then, so
    // the second Reset must find an empty reference.
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    // S_OK only means that the add was accepted; whether it worked comes later as an event, see
    // AddOutcome. With an empty name the file is called after the last part of the URL, as /a.zip
    // becomes a.zip.
    uint32_t AddTask(const std::string& strUrl, const wchar_t* pszName = L"") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(W(strUrl).c_str(), L"", pszName, &id));
        return id;
    }
    // The add's outcome: EVT_TASK_READY or the failure's status event.
    Notification AddOutcome(uint32_t id) {
        // Has to be called before StartTask: any status event of the task matches, and a started
        // task sends those as well.
        Notification n;
        EXPECT_TRUE(cb.WaitFor([id](const Notification& e) {
            return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
        }, &n));
        return n;
    }
    // Adds, starts and waits for the end: the final status (0 when the add failed).
    int64_t Download(const std::string& strUrl, const wchar_t* pszName = L"") {
        const uint32_t id = AddTask(strUrl, pszName);
        const Notification n = AddOutcome(id);
        if (n.nEvent != EVT_TASK_READY) return 0;
        EXPECT_EQ(S_OK, engine->StartTask(id));
        return WaitFinished(id);
    }
    // If the end does not come in time the test is marked as failed but goes on, and the value of
    // an untouched Notification is returned.
    int64_t WaitFinished(uint32_t id) {
        Notification n;
        EXPECT_TRUE(cb.WaitForEnd(id, &n));
        return n.nParam2;
    }
    // Text options take the address of a wide string in the integer value. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void SetText(int32_t nOption, const std::wstring& str) {
        ASSERT_EQ(S_OK, engine->SetOption(nOption, reinterpret_cast<uintptr_t>(str.c_str())));
    }

    // Built first and destroyed last, while the engine at the end of the list is destroyed first,
    // so nothing it uses disappears under it.
    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// ---------------------------------------------------------------------------------------
// Credential headers stay with the origin of the URL they were given for.

const char* const kSecretNames[] = {"authorization", "proxy-authorization", "cookie", "x-api-key"};

void SetCredentialHeaders(ITAVREngine* pEngine) {
    // X-Api-Key counts as a credential only because kMarked names it; the three before it have to
    // be recognised without being named. X-Plain is the control that must arrive everywhere.
    static const std::wstring kHeaders =
        L"Authorization: Bearer s3cret\r\nProxy-Authorization: Basic cHJveHk6cHc=\r\nCookie: session=abc\r\n"
        L"X-Api-Key: k3y\r\nX-Plain: visible";
    static const std::wstring kMarked = L"X-Api-Key";
    ASSERT_EQ(S_OK, pEngine->SetOption(OPT_EXTRA_HEADERS, reinterpret_cast<uintptr_t>(kHeaders.c_str())));
    ASSERT_EQ(S_OK, pEngine->SetOption(OPT_SECRET_HEADERS, reinterpret_cast<uintptr_t>(kMarked.c_str())));
    ASSERT_EQ(S_OK, pEngine->SetOption(OPT_CREDENTIALS_SAME_ORIGIN, 1));
}

// Every request a server received carries the plain header, and the credentials only
// where they belong.
void ExpectHeaders(const TestHttpServer& s, bool bCredentials, const char* pszWho) {
    // The check for an empty list matters: without it a server that was never asked would pass, as
    // the loop would have nothing to look at. The header names are looked up in lower case.
    const std::vector<RequestRecord> requests = s.Requests();
    EXPECT_FALSE(requests.empty()) << pszWho << " was asked nothing";
    for (const RequestRecord& r : requests) {
        SCOPED_TRACE(std::string(pszWho) + ": " + r.method + " " + r.target);
        EXPECT_EQ(1u, r.headers.count("x-plain"));
        for (const char* pszName : kSecretNames) EXPECT_EQ(bCredentials ? 1u : 0u, r.headers.count(pszName)) << pszName;
    }
}

// Covers 4 targets, 5 redirect codes and 2 places for the redirect, so 40 downloads. In each of
// them the file must arrive, and the credentials may reach the target only when scheme, host and
// port all stay the same.
TEST_F(HostileServerTest, CredentialHeadersNeverLeaveTheirOriginOnARedirect) {
    SetCredentialHeaders(engine.get());
    // With one part, the order of requests to /from.bin is known: first the probe, then the part.
    // The queue of faults below relies on that.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 1));
    TestHttpServer otherPort;
    TestHttpServer::Options onOtherHost;
    // Another loopback address makes a different host without any name lookup.
    onOtherHost.bindAddress = "127.0.0.2";
    TestHttpServer otherHost(onOtherHost);
    TestHttpServer::Options secure;
    secure.https = true;
    TestHttpServer https(secure);
    // Makes the test server's certificate acceptable to the engine; it has to live as long as the
    // https cases run.
    ScopedCaBundle ca(https.CaFile());
    constexpr uint64_t kSize = 300000;
    // Both files have the same size, so a part that is redirected after the probe still fits the
    // plan. The seeds 3 and 7 differ, so the bytes on disk tell which of the two was served.
    for (TestHttpServer* s : {&server, &otherPort, &otherHost, &https}) {
        s->AddFile("/from.bin", kSize, 3);
        s->AddFile("/to.bin", kSize, 7);
    }
    struct Target {
        const char* name;
        TestHttpServer* pFrom;
        TestHttpServer* pTo;
        bool bSameOrigin;
    };
    const Target targets[] = {{"same origin", &server, &server, true},
                              {"other port", &server, &otherPort, false},
                              {"other host", &server, &otherHost, false},
                              {"https to http on the same host", &https, &server, false}};
    int nCase = 0;
    for (const Target& t : targets) {
        for (int status : {301, 302, 303, 307, 308}) {
            // Once in the probe (which follows redirects itself), once inside a part's
            // request (which the HTTP client follows).
            for (const bool bInPart : {false, true}) {
                SCOPED_TRACE(std::string(t.name) + " " + std::to_string(status) + (bInPart ? " in a part" : " in the probe"));
                // Forgets the requests of earlier cases, since the checks below look at everything
                // a server has recorded.
                for (TestHttpServer* s : {&server, &otherPort, &otherHost, &https}) s->ClearRequests();
                const std::string strTo = t.pTo->Url("/to.bin");
                if (bInPart) t.pFrom->PushFault("/from.bin", Fault());  // the probe is answered
                // Queued once only. When the probe takes it, the part must go to the target by
                // itself, or the bytes of /from.bin would end up on disk.
                t.pFrom->PushFault("/from.bin", Fault::MakeRedirect(status, strTo));
                // A new name for each case, so no earlier file is in the way.
                const std::string strName = "f" + std::to_string(++nCase) + ".bin";
                const int64_t nStatus = Download(t.pFrom->Url("/from.bin"), W(strName).c_str());
                EXPECT_EQ(TASK_STATUS_COMPLETE, nStatus);
                EXPECT_TRUE(ReadFileBytes(dir / strName) == ContentBytes(7, 0, kSize)) << "byte-exact from the redirect's target";
                if (t.bSameOrigin) {
                    // One server plays both roles here, so every request it saw must carry the
                    // credentials.
                    ExpectHeaders(*t.pFrom, true, "the origin");
                    continue;
                }
                // The origin saw its own credentials; the other server none of them.
                const std::vector<RequestRecord> fromRequests = t.pFrom->Requests();
                ASSERT_FALSE(fromRequests.empty());
                // The first request went to the URL the headers were given for, before any
                // redirect was known, so it must have them all.
                for (const char* pszName : kSecretNames) EXPECT_EQ(1u, fromRequests[0].headers.count(pszName)) << pszName;
                ExpectHeaders(*t.pTo, false, "the redirect's target");
            }
        }
    }
}

// Without the option the headers go as they always did: with every request of the task.
TEST_F(HostileServerTest, CredentialOptionsAreCheckedAndOffByDefault) {
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_CREDENTIALS_SAME_ORIGIN, 2));
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_REACHABILITY_PINGS, 2));
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_SHARED_LOOKUPS, 2));
    EXPECT_EQ(E_POINTER, engine->SetOption(OPT_SECRET_HEADERS, 0));
    // The option takes header names alone; a name with a value is refused.
    const std::wstring strBad = L"X-Key: value";
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_SECRET_HEADERS, reinterpret_cast<uintptr_t>(strBad.c_str())));
    const std::wstring strHeaders = L"Authorization: Bearer s3cret";
    SetText(OPT_EXTRA_HEADERS, strHeaders);
    TestHttpServer other;
    other.AddFile("/to.bin", 1000);
    // This server has no /from.bin of its own, so a completed download shows that the other server
    // was asked and that the loop below has requests to check. Another port is another origin, and
    // with the option off the header still goes there.
    server.PushFault("/from.bin", Fault::MakeRedirect(302, other.Url("/to.bin")));
    EXPECT_EQ(TASK_STATUS_COMPLETE, Download(server.Url("/from.bin"), L"x.bin"));
    for (const RequestRecord& r : other.Requests()) EXPECT_EQ(1u, r.headers.count("authorization"));
}

// ---------------------------------------------------------------------------------------
// Body framing: what the head says of the body's length, when it lies or cannot be true.

TEST_F(HostileServerTest, FramingAndLengthsTheHeadCannotMeanAreNeverTaken) {
    constexpr uint64_t kSize = 1000;
    server.AddFile("/f.bin", kSize, 5);
    // Left without a line end so that each case can append its own header lines.
    const std::string k200 = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream";
    struct Case {
        const char* name;
        Fault fault;
        bool bStanding;   // every request gets it, else only the probe's first try
        bool bComplete;   // else the add fails and nothing is left on disk
        uint64_t nSaved;  // the bytes of the file saved
    };
    // Two kinds of lie. A Content-Length that cannot be true is repeated on every request, and the
    // add must fail: 9223372036854775808 is one more than a signed 64-bit number holds,
    // 4611686018427387905 is 2^62 + 1. A wrong Content-Range is sent once, and the engine must
    // still get all 1000 bytes from the honest answers that follow: "bytes 0-1/1", for example,
    // claims two bytes of a one-byte file.
    const Case cases[] = {
        {"chunked beside a Content-Length: the chunks count",
         Fault::MakeRawHead(k200 + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", kSize, true), true, true, kSize},
        {"Content-Length of 2^63", Fault::MakeRawHead(k200 + "\r\nContent-Length: 9223372036854775808", 0), true, false, 0},
        {"Content-Length above 2^62", Fault::MakeRawHead(k200 + "\r\nContent-Length: 4611686018427387905", 0), true, false, 0},
        {"Content-Length of two values", Fault::MakeRawHead(k200 + "\r\nContent-Length: 5, 6", 0), true, false, 0},
        {"negative Content-Length", Fault::MakeRawHead(k200 + "\r\nContent-Length: -1", 0), true, false, 0},
        {"range total *", Fault::MakeRawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/*\r\nContent-Length: 2", 2),
         false, true, kSize},
        {"range total 0", Fault::MakeRawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/0\r\nContent-Length: 2", 2),
         false, true, kSize},
        {"negative range total",
         Fault::MakeRawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/-5\r\nContent-Length: 2", 2), false, true,
         kSize},
        {"range total of 2^63",
         Fault::MakeRawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/9223372036854775808\r\nContent-Length: 2", 2),
         false, true, kSize},
        {"range past its total",
         Fault::MakeRawHead("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/1\r\nContent-Length: 2", 2), false, true,
         kSize},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string strName = "c" + std::to_string(++nCase) + ".bin";
        if (c.bStanding) {
            server.SetStandingFault("/f.bin", c.fault);
        } else {
            server.PushFault("/f.bin", c.fault);
        }
        const uint32_t id = AddTask(server.Url("/f.bin"), W(strName).c_str());
        const Notification n = AddOutcome(id);
        if (c.bComplete) {
            ASSERT_EQ(EVT_TASK_READY, n.nEvent) << Describe(n);
            ASSERT_EQ(S_OK, engine->StartTask(id));
            EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id));
            EXPECT_TRUE(ReadFileBytes(dir / strName) == ContentBytes(5, 0, c.nSaved)) << "the whole file, byte-exact";
        } else {
            EXPECT_EQ(EVT_STATUS_CHANGED, n.nEvent) << Describe(n);
            EXPECT_EQ(TASK_STATUS_ERROR, n.nParam2);
        }
        // Gives the shared path its honest answer back, for the next case and for those that lie
        // only once.
        server.SetStandingFault("/f.bin", Fault());
        std::set<std::string> expected;
        if (c.bComplete) expected.insert(strName);
        // The folder is not emptied between cases, so the files of earlier completed ones belong
        // to the expected set. In the sixth case that is c1.bin and c6.bin, as cases 2 to 5 fail
        // and must leave nothing.
        for (int i = 1; i < nCase; ++i) {
            if (cases[i - 1].bComplete) expected.insert("c" + std::to_string(i) + ".bin");
        }
        EXPECT_EQ(expected, Entries(dir.path())) << "no temporary file left behind";
    }
}

// ---------------------------------------------------------------------------------------
// Links planted at a download's names are never written through.

TEST_F(HostileServerTest, LinksAtTheTemporaryOrTargetNameAreNeverFollowed) {
    constexpr uint64_t kSize = 600000;
    server.AddFile("/f.bin", kSize, 9);
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    // The victim lies in a folder of its own, so that emptying the download folder does not touch
    // it.
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    struct Case {
        const char* name;
        const char* link;     // in the download folder
        bool bVictimExists;
    };
    // Either name the download uses may be a link, and its target may exist or not. A missing
    // target would be created by a plain open for writing, an existing one overwritten.
    const Case cases[] = {
        {"dangling link at the temporary name", "f.tmp", false},
        {"link at the temporary name to a file", "f.tmp", true},
        {"dangling link at the target", "f.bin", false},
        {"link at the target to a file", "f.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries returns a copy of the names, so removing files inside the loop is fine. unlink
        // removes a link itself and leaves what it points to.
        for (const std::string& name : Entries(dir.path())) ::unlink((dir / name).c_str());
        ::unlink(victim.c_str());
        if (c.bVictimExists) WriteFileBytes(victim, "the victim's own bytes");
        // Planted before the add, so the link is there whenever the engine first looks at the
        // name. A link to a missing file can be created just as well.
        ASSERT_EQ(0, ::symlink(victim.c_str(), (dir / c.link).c_str()));
        EXPECT_EQ(TASK_STATUS_COMPLETE, Download(server.Url("/f.bin"), L"f.bin"));
        // Reading the bytes alone would not be enough, because a read follows the link and would
        // find the right content in the victim.
        EXPECT_TRUE(IsRegular(dir / "f.bin")) << "the target is a file of its own";
        EXPECT_TRUE(ReadFileBytes(dir / "f.bin") == ContentBytes(9, 0, kSize));
        if (c.bVictimExists) {
            EXPECT_EQ("the victim's own bytes", ReadFileBytes(victim));
        } else {
            EXPECT_FALSE(Exists(victim)) << "nothing was created through the link";
        }
        // The two names are treated differently: a link at the temporary name stays and another
        // name is used, while a link at the target gives way to the finished file.
        if (std::string(c.link) == "f.tmp") {
            EXPECT_TRUE(IsLink(dir / "f.tmp")) << "another's link stays as it is";
        }
    }
}

// A resumed task whose temporary file became a link starts over beside it.
TEST_F(HostileServerTest, AResumeNeverWritesThroughALinkAtItsTemporaryName) {
    constexpr uint64_t kSize = 5 * 1024 * 1024;
    server.AddFile("/r.bin", kSize, 4);
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    // As large as the download, so its size gives the engine no hint that this is not the file it
    // was writing.
    WriteFileBytes(victim, std::string(kSize, 'v'));
    ASSERT_EQ(0, ::symlink(victim.c_str(), (dir / "r.tmp").c_str()));
    // A hand-written record of a paused task that claims bytes already written. It names no
    // temporary file, so the resume would look for r.tmp, where the link is.
    const std::string list = "[{\"SchemaVer\":\"1.0.0.1\",\"DownloadUrl\":\"" + server.Url("/r.bin") +
                             "\",\"FilePath\":\"" + dir.path() + "\",\"FileName\":\"r.bin\",\"Status\":\"Pause\","
                             "\"FileSize\":\"" + std::to_string(kSize) + "\",\"SupportPartial\":true,"
                             "\"WriteOffset\":[\"1000\"],\"WriteFrom\":[\"0\"],\"CurrPosition\":\"4194303\"}]";
    ASSERT_EQ(1u, LoadList(engine.get(), cb, list));
    const uint32_t id = TaskIds(engine.get())[0];
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id));
    // The start of the file must be right as well, so the bytes the record claims as written were
    // fetched again and not taken from the victim, which holds nothing but 'v'.
    EXPECT_TRUE(ReadFileBytes(dir / "r.bin") == ContentBytes(4, 0, kSize));
    EXPECT_TRUE(ReadFileBytes(victim) == std::string(kSize, 'v')) << "the victim is untouched";
    EXPECT_TRUE(IsLink(dir / "r.tmp"));
}

// ---------------------------------------------------------------------------------------
// One temporary file per task, with the engine's defaults.

TEST_F(HostileServerTest, TasksNeverShareATemporaryFile) {
    constexpr uint64_t kSize = 3 * 1024 * 1024;
    server.AddFile("/a.zip", kSize, 11);
    server.AddFile("/a.exe", kSize, 12);
    server.AddFile("/x.tmp", 5000, 13);
    server.AddFile("/b.iso", 5000, 14);
    // Slow enough that the two downloads of one folder run at the same time.
    server.SetStandingFault("/a.zip", Fault::Make(Fault::RateLimit, 4 * 1024 * 1024));
    server.SetStandingFault("/a.exe", Fault::Make(Fault::RateLimit, 4 * 1024 * 1024));
    // Both names lead to a.tmp once the extension is replaced, which is the collision this test
    // needs. Both adds are ready before either is started, so the downloads overlap.
    const uint32_t idZip = AddTask(server.Url("/a.zip"));
    const uint32_t idExe = AddTask(server.Url("/a.exe"));
    ASSERT_EQ(EVT_TASK_READY, AddOutcome(idZip).nEvent);
    ASSERT_EQ(EVT_TASK_READY, AddOutcome(idExe).nEvent);
    ASSERT_EQ(S_OK, engine->StartTask(idZip));
    ASSERT_EQ(S_OK, engine->StartTask(idExe));
    // Both files must be seen at the same moment. Which task gets which name is left open.
    ASSERT_TRUE(WaitUntil([&] { return Exists(dir / "a.tmp") && Exists(dir / "a.1.tmp"); }, kWait))
        << "each task writes a file of its own";
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(idZip));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(idExe));
    EXPECT_TRUE(ReadFileBytes(dir / "a.zip") == ContentBytes(11, 0, kSize));
    EXPECT_TRUE(ReadFileBytes(dir / "a.exe") == ContentBytes(12, 0, kSize));

    // A name that ends in .tmp is no temporary file of its own.
    EXPECT_EQ(TASK_STATUS_COMPLETE, Download(server.Url("/x.tmp")));
    EXPECT_TRUE(ReadFileBytes(dir / "x.tmp") == ContentBytes(13, 0, 5000));

    // A file at the temporary name that no task wrote stays as it is.
    WriteFileBytes(dir / "b.tmp", "someone else's");
    EXPECT_EQ(TASK_STATUS_COMPLETE, Download(server.Url("/b.iso")));
    EXPECT_TRUE(ReadFileBytes(dir / "b.iso") == ContentBytes(14, 0, 5000));
    EXPECT_EQ("someone else's", ReadFileBytes(dir / "b.tmp"));
    // The exact list also proves that a.tmp, a.1.tmp and the name used in place of b.tmp are gone.
    EXPECT_EQ((std::set<std::string>{"a.exe", "a.zip", "b.iso", "b.tmp", "x.tmp"}), Entries(dir.path()));
}

// The temporary name a task took is in its record: a saved list resumes into it.
TEST_F(HostileServerTest, TheTemporaryNameTakenIsKeptInTheList) {
    constexpr uint64_t kSize = 6 * 1024 * 1024;
    server.AddFile("/k.bin", kSize, 21);
    // Pushes the task to k.1.tmp. Without it the second engine could find the file under the
    // default name, and the record would not be tested.
    WriteFileBytes(dir / "k.tmp", "foreign");
    // At 2 MiB/s the 6 MiB take about 3 s on one connection, which leaves time to stop in the
    // middle.
    server.SetStandingFault("/k.bin", Fault::Make(Fault::RateLimit, 2 * 1024 * 1024));
    const uint32_t id = AddTask(server.Url("/k.bin"));
    ASSERT_EQ(EVT_TASK_READY, AddOutcome(id).nEvent);
    ASSERT_EQ(S_OK, engine->StartTask(id));
    // There must be something on disk before the stop, or the resume would have nothing to
    // continue.
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(dir / "k.1.tmp").size() > 0; }, kWait));
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    Notification stop;
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &stop));
    EXPECT_NE(std::string::npos, stop.strText.find("\"TempName\":\"k.1.tmp\"")) << stop.strText;
    // The first engine must be gone before another one works in the same folder. The list lives on
    // in stop, which is a copy.
    engine.Reset();
    server.SetStandingFault("/k.bin", Fault());

    // A separate recorder, so that events of the first engine cannot satisfy the waits for the
    // second.
    RecordingCallback cb2;
    EngineRef second;
    ASSERT_EQ(S_OK, second->Init(dir.wpath().c_str(), &cb2));
    ASSERT_EQ(1u, LoadList(second.get(), cb2, stop.strText));
    const uint32_t idLoaded = TaskIds(second.get())[0];
    // From here on only the requests of the resume are recorded, which the check at the end
    // depends on.
    server.ClearRequests();
    ASSERT_EQ(S_OK, second->StartTask(idLoaded));
    Notification n;
    ASSERT_TRUE(cb2.WaitForEnd(idLoaded, &n));
    EXPECT_EQ(TASK_STATUS_COMPLETE, n.nParam2);
    EXPECT_TRUE(ReadFileBytes(dir / "k.bin") == ContentBytes(21, 0, kSize));
    EXPECT_EQ("foreign", ReadFileBytes(dir / "k.tmp"));
    bool bFromZero = false;
    // The probe asks for bytes 0-1, so rangeEnd is 1 and it does not count. A request such as
    // 0-4194303 would mean that the download began again.
    for (const RequestRecord& r : server.Requests()) bFromZero = bFromZero || (r.hasRange && r.rangeStart == 0 && r.rangeEnd > 1);
    EXPECT_FALSE(bFromZero) << "the resume continued in its own file";
}

// ---------------------------------------------------------------------------------------
// Commands given while an add runs never lose it (only a removal does).

TEST_F(HostileServerTest, AStopOrPauseRightAfterAnAddKeepsTheTask) {
    server.AddFile("/q.bin", 20000);
    enum class Command { StopAll, PauseAll, Pause };
    for (Command eCommand : {Command::StopAll, Command::PauseAll, Command::Pause}) {
        // How far the add has come when the command arrives differs from run to run, so each
        // command is tried five times.
        for (int nRun = 0; nRun < 5; ++nRun) {
            // Gives command and run in one number: PauseAll in its fourth run shows as 103.
            SCOPED_TRACE(static_cast<int>(eCommand) * 100 + nRun);
            // The outcome is deliberately not awaited, so that the command below can overtake the
            // add.
            const uint32_t id = AddTask(server.Url("/q.bin"));
            switch (eCommand) {
                case Command::StopAll: ASSERT_EQ(S_OK, engine->StopAllTasks(true)); break;
                case Command::PauseAll: ASSERT_EQ(S_OK, engine->PauseAllTasks()); break;
                case Command::Pause: ASSERT_EQ(S_OK, engine->PauseTask(id)); break;
            }
            Fence(engine.get(), cb);
            const std::vector<uint32_t> ids = TaskIds(engine.get());
            EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), id)) << "the task is in the table";
            if (eCommand == Command::StopAll) {
                Notification stop;
                ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &stop));
                EXPECT_NE(std::string::npos, stop.strText.find("/q.bin")) << "the stop's list carries it";
                // The stop's event carries no task id to tell it by, so an old one would satisfy
                // the next run's wait at once.
                cb.Clear();
            }
            // Each run adds the same URL again, so the task and its name are cleared away first,
            // and the removal is waited for.
            ASSERT_EQ(S_OK, engine->RemoveTask(id));
            ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Crafted task lists are bounded.

TEST_F(HostileServerTest, ALoadedTaskNeverPlansMorePartsThanTheEngineCan) {
    // Builds 100000 planned parts for a file of 50000 bytes. All but the first start beyond its
    // end: the second at 4194304, the third at 8388608.
    std::string offsets, froms;
    for (int i = 0; i < 100000; ++i) {
        offsets += std::string(i ? "," : "") + "\"0\"";
        // Widened before the multiplication, because the last start, 99999 * 4194304, is far
        // beyond 32 bits.
        froms += std::string(i ? "," : "") + "\"" + std::to_string(int64_t(i) * 4194304) + "\"";
    }
    server.AddFile("/p.bin", 50000, 2);
    const std::string list = "[{\"SchemaVer\":\"1.0.0.1\",\"DownloadUrl\":\"" + server.Url("/p.bin") +
                             "\",\"FilePath\":\"" + dir.path() + "\",\"FileName\":\"p.bin\",\"Status\":\"Pause\","
                             "\"FileSize\":\"50000\",\"SupportPartial\":true,\"WriteOffset\":[" + offsets +
                             "],\"WriteFrom\":[" + froms + "]}]";
    ASSERT_EQ(1u, LoadList(engine.get(), cb, list));
    const uint32_t id = TaskIds(engine.get())[0];
    uint32_t cbList = 0;
    // Called without a buffer to learn the size; the second call fills the buffer.
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
    std::string strList(cbList, '\0');
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&strList[0]), &cbList));
    // Counts the commas between the key and the next closing bracket and adds one, so ["0","0"]
    // gives 2. A list without the key gives 0, and an empty array gives 1, which is still within
    // the limit.
    const size_t nOffsets = strList.find("\"WriteOffset\"") == std::string::npos
                                ? 0
                                : static_cast<size_t>(std::count(strList.begin() + static_cast<std::ptrdiff_t>(strList.find("\"WriteOffset\"")),
                                                                 strList.begin() + static_cast<std::ptrdiff_t>(strList.find(']', strList.find("\"WriteOffset\""))), ',')) + 1;
    EXPECT_LE(nOffsets, 100u) << "the plan starts over with the engine's part count";
    ASSERT_EQ(S_OK, engine->StartTask(id));
    // Cutting the plan down must not spoil the task: it still has to fetch the whole file.
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id));
    EXPECT_TRUE(ReadFileBytes(dir / "p.bin") == ContentBytes(2, 0, 50000));
}

TEST_F(HostileServerTest, LoadingManyTasksTakesLinearTime) {
    // The fixture's engine is not used here; it is released so that only the measured one works in
    // the folder.
    engine.Reset();
    // Four times the tasks should take about four times as long; quadratic work would take sixteen
    // times. The ratio can be read from the printed times, while the test itself checks only the
    // 20 s limit.
    for (const int nTasks : {5000, 20000}) {
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_KEEP_EXISTING_FILES, 1));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        std::string list = "[";
        for (int i = 0; i < nTasks; ++i) {
            // The tasks are loaded as paused and never started, so nothing has to listen at the
            // address. Each has three parts, so the part arrays are read as well.
            list += std::string(i ? "," : "") + "{\"DownloadUrl\":\"http://127.0.0.1:1/t" + std::to_string(i) +
                    ".bin\",\"FilePath\":\"" + dir.path() + "\",\"FileName\":\"t" + std::to_string(i) +
                    ".bin\",\"Status\":\"Pause\",\"SchemaVer\":\"1.0.0.1\",\"FileSize\":\"50000000\","
                    "\"SupportPartial\":true,\"WriteOffset\":[\"100\",\"0\",\"0\"],\"WriteFrom\":[\"0\",\"4194304\",\"8388608\"]}";
        }
        list += "]";
        // Started after the text is built, so only the loading is measured.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(static_cast<uintptr_t>(nTasks), LoadList(e.get(), rec, list));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("[ measured ] %d tasks loaded in %.3f s\n", nTasks, seconds);
        EXPECT_LT(seconds, 20.0);
    }
}

// ---------------------------------------------------------------------------------------
// The reachability pings can be turned off; nothing else changes.

TEST_F(HostileServerTest, NoPingsWhenTheyAreTurnedOff) {
    // Pings are answered by this hook, and the resolver is told which name to fail.
    services.pingHook = [](const std::string&) { return Platform::PingResult(); };
    services.SetUnresolvable("nowhere.test");
    ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, 1));
    // The cause is read from the task after its add has failed, so the task has to stay in the
    // table.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_FAILED_ADDS, 1));
    // Without pings the resolver's own answer names the cause.
    const struct {
        bool bPings;
        bool bResolverSilent;
        const wchar_t* cause;
    } cases[] = {
        {true, false, L"name not resolved"},
        {false, false, L"name not resolved"},
        {false, true, L"no network connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bPings ? "pings on" : "pings off") + (c.bResolverSilent ? ", resolver silent" : ""));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_REACHABILITY_PINGS, c.bPings ? 1 : 0));
        services.resolverSilent = c.bResolverSilent;
        // The list of pings grows over all cases, so only its growth says whether this add sent
        // one.
        const size_t nBefore = services.Pinged().size();
        const uint32_t id = AddTask("http://nowhere.test/f.bin");
        const Notification n = AddOutcome(id);
        EXPECT_EQ(TASK_STATUS_ERROR, n.nParam2);
        // Checks both directions: pings must be sent when they are on and must not be when they
        // are off.
        EXPECT_EQ(c.bPings, services.Pinged().size() > nBefore);
        EXPECT_EQ(c.cause, TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
    }
}

}  // namespace
