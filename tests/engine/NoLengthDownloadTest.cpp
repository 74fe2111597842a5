// Downloads from a server that sends no length (chunked, or ended by the close) and no
// ranges: one stream, the size learned at a clean end, a cut body fetched again from 0.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <vector>

using namespace enginetest;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

constexpr uint64_t kSize = 5 * 1024 * 1024 + 777;
const char kPath[] = "/gen/archive.tar";

class NoLengthDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.AddFile(kPath, kSize, 5);
        server.AddFile("/gen/empty", 0, 5);
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    // Adds a task and waits for it to be ready.
    uint32_t AddReady(ITAVREngine* pEngine, RecordingCallback& rcb, const std::string& strPath,
                      const std::wstring& strMd5) {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, pEngine->AddTask(Wide(server.Url(strPath)).c_str(), strMd5.c_str(), L"out.bin", &id));
        Notification n;
        EXPECT_TRUE(rcb.WaitFor([id](const Notification& e) {
            return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
        }, &n));
        EXPECT_EQ(EVT_TASK_READY, n.nEvent) << Describe(n);
        return id;
    }
    static Notification WaitFinished(RecordingCallback& rcb, uint32_t id) {
        Notification n;
        EXPECT_TRUE(rcb.WaitForEnd(id, &n));
        return n;
    }
    static int64_t ProgressSum(const RecordingCallback& rcb, uint32_t id) {
        int64_t n = 0;
        for (const Notification& e : rcb.EventsOf(EVT_PROGRESS)) n += e.nParam1 == id ? e.nParam2 : 0;
        return n;
    }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// The record as a host reads it.
struct Size {
    int64_t i64FileSize = -1;
    bool bUnknown = false;
    bool bPartial = true;
};

Size ReadSize(ITAVREngine* pEngine, uint32_t id) {
    Size s;
    void* pv = nullptr;
    if (pEngine->GetTaskInfo(id, &pv) != S_OK || pv == nullptr) return s;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    BOOL b = 0;
    EXPECT_EQ(S_OK, pInfo->GetPropInt64(PROP_FILE_SIZE, &s.i64FileSize));
    EXPECT_EQ(S_OK, pInfo->GetPropBool(PROP_SIZE_UNKNOWN, &b));
    s.bUnknown = b != 0;
    EXPECT_EQ(S_OK, pInfo->GetPropBool(PROP_SUPPORT_PARTIAL, &b));
    s.bPartial = b != 0;
    uint32_t nType = 0;
    EXPECT_EQ(S_OK, pInfo->GetPropType(PROP_SIZE_UNKNOWN, &nType));
    EXPECT_EQ(static_cast<uint32_t>(PT_BOOL), nType);
    pInfo->Release();
    return s;
}

TEST_F(NoLengthDownloadTest, BodiesWithoutLengthDownloadWholeAndCutOnesAgainFromZero) {
    struct Case {
        const char* name;
        const char* path;
        uint64_t nSize;
        std::vector<Fault> partFaults;  // for the part's attempts, after the probe's answer
        Fault::Kind standing;
        bool bWithMd5;
        bool bWrongMd5;
        HRESULT hrEnd;        // of the final status event
        const wchar_t* cause; // of the cut attempts
    } cases[] = {
        {"chunked, MD5", kPath, kSize, {}, Fault::NoLengthChunked, true, false, S_OK, L""},
        {"close-delimited, no MD5", kPath, kSize, {}, Fault::NoLengthClose, false, false, S_OK, L""},
        {"chunked, empty body", "/gen/empty", 0, {}, Fault::NoLengthChunked, true, false, S_OK, L""},
        {"chunked, cut before the last chunk twice, MD5", kPath, kSize,
         {Fault::Make(Fault::NoLengthChunked, 3000000), Fault::Make(Fault::NoLengthChunked, 1)},
         Fault::NoLengthChunked, true, false, S_OK, L"response ended early"},
        {"close-delimited, reset, no MD5", kPath, kSize, {Fault::Make(Fault::NoLengthClose, 1000000)},
         Fault::NoLengthClose, false, false, S_OK, L"connection reset"},
        {"chunked, wrong MD5", kPath, kSize, {}, Fault::NoLengthChunked, true, true, E_MBD_MD5_MISMATCH, L""},
    };
    // No free-space figure fits a size nobody knows: a tiny one must not stop the start.
    services.freeBytes = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (!c.partFaults.empty()) {
            // WinINet ends a chunked body cut before its last chunk as if it were whole
            // (under Wine a reset may, too), so the attempt is not retried; an MD5 check
            // then fails the download.
            std::printf("[ left out ] %s: WinINet cannot tell a cut body without a length\n", c.name);
            continue;
        }
#endif
        TempDir target;
        const std::wstring strFolder = target.wpath();
        ASSERT_EQ(S_OK, engine->SetOption(OPT_DOWNLOAD_FOLDER, reinterpret_cast<uintptr_t>(strFolder.c_str())));
        server.SetStandingFault(c.path, Fault::Make(c.standing));
        server.PushFault(c.path, Fault::Make(c.standing));  // the probe's answer
        for (const Fault& f : c.partFaults) server.PushFault(c.path, f);
        server.ClearRequests();
        std::wstring strMd5;
        if (c.bWithMd5) strMd5 = Wide(ContentMd5(c.bWrongMd5 ? 6 : 5, c.nSize));

        const uint32_t id = AddReady(engine.get(), cb, c.path, strMd5);
        const Size before = ReadSize(engine.get(), id);
        EXPECT_TRUE(before.bUnknown);
        EXPECT_EQ(0, before.i64FileSize);
        EXPECT_FALSE(before.bPartial);
        ASSERT_EQ(S_OK, engine->StartTask(id));
        const Notification done = WaitFinished(cb, id);
        Notification start;
        ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &start));
        EXPECT_EQ(S_OK, start.hr) << Describe(start);
        EXPECT_EQ(c.hrEnd, done.hr) << Describe(done);
        EXPECT_EQ(c.hrEnd == S_OK ? TASK_STATUS_COMPLETE : TASK_STATUS_ERROR, done.nParam2);

        // The size is the count of the clean end, whatever the cut attempts wrote.
        const Size after = ReadSize(engine.get(), id);
        EXPECT_FALSE(after.bUnknown);
        EXPECT_EQ(static_cast<int64_t>(c.nSize), after.i64FileSize);
        const std::string strTarget = target.path() + "/out.bin";
        if (c.hrEnd == S_OK) {
            EXPECT_TRUE(ReadFileBytes(strTarget) == ContentBytes(5, 0, c.nSize));
            EXPECT_FALSE(std::filesystem::exists(target.path() + "/out.tmp"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(strTarget)) << "no rename without a verified end";
        }
        if (c.partFaults.empty()) {
            EXPECT_EQ(static_cast<int64_t>(c.nSize), ProgressSum(cb, id));
        }
        // Probe plus one request per attempt, none of them ranged after the probe.
        const std::vector<RequestRecord> requests = server.Requests();
        EXPECT_EQ(2 + c.partFaults.size(), requests.size());
        for (size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(requests[i].hasRange);
        EXPECT_EQ(std::wstring(c.cause), TaskString(engine.get(), id, PROP_FAILURE_CAUSE));
        server.SetStandingFault(c.path, Fault());
    }
}

// A pause and a saved task list mid-download: there are no ranges, so both start over.
TEST_F(NoLengthDownloadTest, PausedOrSavedMidDownloadStartsOver) {
    Fault slow = Fault::Make(Fault::NoLengthChunked);
    slow.rate = 2 * 1024 * 1024;
    server.SetStandingFault(kPath, slow);
    const std::wstring strMd5 = Wide(ContentMd5(5, kSize));
    const uint32_t id = AddReady(engine.get(), cb, kPath, strMd5);
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 10));
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id));

    // The restart of the paused parts needs no free space it cannot know.
    services.freeBytes = 1024;
    cb.Clear();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification start;
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &start));
    EXPECT_EQ(S_OK, start.hr) << Describe(start);
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 10));
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    Notification stop;
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &stop));
    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(stop.strText, list));
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(list[0]["SizeUnknown"].asBool());
    EXPECT_EQ("0", list[0]["FileSize"].asString());
    EXPECT_FALSE(list[0]["SupportPartial"].asBool());
    ASSERT_FALSE(list[0]["WriteOffset"].empty());
    EXPECT_NE("0", list[0]["WriteOffset"][0].asString()) << "bytes were written before the stop";
    engine.Reset();

    server.SetStandingFault(kPath, Fault::Make(Fault::NoLengthChunked));
    RecordingCallback cb2;
    EngineRef engine2;
    ASSERT_EQ(S_OK, engine2->Init(dir.wpath().c_str(), &cb2));
    ASSERT_EQ(1u, LoadList(engine2.get(), cb2, stop.strText));
    EXPECT_TRUE(ReadSize(engine2.get(), 0).bUnknown) << "a loaded task shows the size unknown";
    ASSERT_EQ(S_OK, engine2->StartTask(0));
    const Notification done = WaitFinished(cb2, 0);
    EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
    EXPECT_EQ(static_cast<int64_t>(kSize), ProgressSum(cb2, 0)) << "every byte fetched again";
    EXPECT_TRUE(ReadFileBytes(dir.path() + "/out.bin") == ContentBytes(5, 0, kSize));
    EXPECT_EQ(static_cast<int64_t>(kSize), ReadSize(engine2.get(), 0).i64FileSize);
}

}  // namespace
