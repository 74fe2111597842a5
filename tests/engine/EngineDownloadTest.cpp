// The engine driving real downloads from the loopback test server: options, the
// full-disk path, stop and resume through the task list, removal and shutdown while
// parts run, notifications from part threads.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

using namespace enginetest;

namespace {

// Widens byte by byte, which is right only for ASCII text such as the URL and hash built in SetUp.
// A two-byte UTF-8 letter would come out as two characters.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// 9,441,505 bytes in all: two full blocks of 4,194,304 and a last one of 1,052,897, so a short
// final block is covered as well.
constexpr uint64_t kSize = 9 * 1024 * 1024 + 4321;  // three 4 MiB blocks

class EngineDownloadTest : public ::testing::Test {
protected:
    // The seed 3 and kSize go into both the served file and its MD5; the two must stay equal, or
    // the hash handed to AddTask no longer fits the content.
    void SetUp() override {
        server.AddFile("/f/data.bin", kSize, 3);
        url = Wide(server.Url("/f/data.bin"));
        md5 = Wide(ContentMd5(3, kSize));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        // A hook set by a test captures that test's locals by reference, and they are gone by now,
        // so it is cleared before the engine is released.
        cb.hook = nullptr;
        engine.Reset();
        ResetLoggerForTest();
    }
    // Waits for either the ready event or a status change, so a failed add ends the wait with its
    // own notification, which the check below then prints, rather than running into the timeout.
    uint32_t AddReady(const wchar_t* pszName = L"data.bin") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(url.c_str(), md5.c_str(), pszName, &id));
        Notification n;
        EXPECT_TRUE(cb.WaitFor([id](const Notification& e) {
            return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
        }, &n));
        EXPECT_EQ(EVT_TASK_READY, n.nEvent) << Describe(n);
        return id;
    }
    // Waits for the final status of a task: 4 Complete or 5 Error.
    Notification WaitFinished(uint32_t id) {
        Notification n;
        EXPECT_TRUE(cb.WaitForEnd(id, &n));
        return n;
    }

    // Members are destroyed in reverse order: the engine reference goes before the callback, the
    // folder and the server that it works with. Keep engine below them.
    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    std::wstring url, md5;
};

TEST_F(EngineDownloadTest, AddThenStartDownloadsVerifiedFile) {
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(url.c_str(), md5.c_str(), L"data.bin", &id));
    // Started without waiting for EVT_TASK_READY: the engine has to finish the add first, which
    // the check on v[0] confirms.
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification done = WaitFinished(id);
    EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
    std::vector<Notification> v = cb.Events();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(EVT_TASK_READY, v[0].nEvent) << "created before the start runs";
    // Each progress event carries the bytes newly written, not a running total. The sum over the
    // three parts must therefore be exactly 9,441,505; a block reported twice or not at all would
    // shift it.
    int64_t nProgress = 0;
    for (const Notification& n : v)
        if (n.nEvent == EVT_PROGRESS && n.nParam1 == id) nProgress += n.nParam2;
    EXPECT_EQ(static_cast<int64_t>(kSize), nProgress);
    Notification start;
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &start));
    EXPECT_EQ(S_OK, start.hr);
    EXPECT_EQ(ContentBytes(3, 0, kSize), ReadFileBytes(dir.path() + "/data.bin"));
    EXPECT_EQ(TASK_STATUS_COMPLETE, TaskUInt32(engine.get(), id, PROP_STATUS));
}

TEST_F(EngineDownloadTest, OptionsApplyToTasksAddedAfterwards) {
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    uint32_t idThree = AddReady(L"three.bin");
    TempDir other;
    const std::wstring strOther = other.wpath();
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 5));
    // The option value is an integer, so a string option travels as the address of its text.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_DOWNLOAD_FOLDER, reinterpret_cast<uintptr_t>(strOther.c_str())));
    uint32_t idFive = AddReady(L"five.bin");

    // Counts the parts of a task by the length of its write offset array, which has one entry per
    // part. GetTaskInfo hands out a reference that has to be released here.
    auto parts = [&](uint32_t id) {
        void* pv = nullptr;
        EXPECT_EQ(S_OK, engine->GetTaskInfo(id, &pv));
        uint32_t n = 0;
        static_cast<ITAVRETaskInfo*>(pv)->GetPropInt64ArrayCount(PROP_WRITE_OFFSET, &n);
        static_cast<ITAVRETaskInfo*>(pv)->Release();
        return n;
    };
    EXPECT_EQ(3u, parts(idThree)) << "an existing task keeps its part count";
    EXPECT_EQ(5u, parts(idFive));
    EXPECT_EQ(dir.wpath(), TaskString(engine.get(), idThree, PROP_FILE_PATH));
    EXPECT_EQ(strOther, TaskString(engine.get(), idFive, PROP_FILE_PATH));

    // Running the task shows that the new folder is where the data really lands, not just what the
    // property reports.
    ASSERT_EQ(S_OK, engine->StartTask(idFive));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(idFive).nParam2);
    EXPECT_TRUE(std::filesystem::exists(other.path() + "/five.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/five.bin"));
}

TEST_F(EngineDownloadTest, FullDiskReportsTwiceThenPausesTheTask) {
    uint32_t id = AddReady();
    // Lowered only after the add has succeeded, so it is the start that meets 1,024 free bytes for
    // a file of 9,441,505.
    services.freeBytes = 1024;
    // Drops the ready event, so that the three events counted below all come from the start.
    cb.Clear();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    // The pause result is the last of the three, so once it is there the other two have been
    // recorded.
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id));
    std::vector<Notification> v = cb.Events();
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ(EVT_START_RESULT, v[0].nEvent);
    // The same shortage is told in two codes: the start result has the E_MBD one, the status
    // change the E_TASK one. The pause that follows succeeds in its own right.
    EXPECT_EQ(E_MBD_NO_DISK_SPACE, v[0].hr);
    EXPECT_EQ(EVT_STATUS_CHANGED, v[1].nEvent);
    EXPECT_EQ(TASK_STATUS_ERROR, v[1].nParam2);
    EXPECT_EQ(E_TASK_NO_DISK_SPACE, v[1].hr);
    EXPECT_EQ(EVT_PAUSE_RESULT, v[2].nEvent);
    EXPECT_EQ(S_OK, v[2].hr);
}

TEST_F(EngineDownloadTest, StopAllDuringDownloadThenResumeInANewEngine) {
    // Slows the transfer so that the stop lands in the middle of it; at full loopback speed the
    // file could be complete before the twentieth progress event is handled.
    server.SetStandingFault("/f/data.bin", Fault::Make(Fault::RateLimit, 2 * 1024 * 1024));
    uint32_t id = AddReady();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 20));
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    Notification stop;
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &stop));
    EXPECT_EQ(S_OK, stop.hr);
    // The stop result carries the task list as JSON text. That text and the partial file are all
    // that the second engine gets to resume from.
    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(stop.strText, list));
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("Pause", list[0]["Status"].asString());
    // Counted before Fence and compared after it: a part that was still writing would add progress
    // in between.
    size_t nProgressAtStop = cb.EventsOf(EVT_PROGRESS).size();
    Fence(engine.get(), cb);
    EXPECT_EQ(nProgressAtStop, cb.EventsOf(EVT_PROGRESS).size()) << "released downloads write no more";
    EXPECT_EQ(1u, TaskIds(engine.get()).size());
    // The first engine has to be gone before the second one opens the same folder and goes on with
    // the same file.
    engine.Reset();

    server.SetStandingFault("/f/data.bin", Fault());
    RecordingCallback cb2;
    EngineRef engine2;
    ASSERT_EQ(S_OK, engine2->Init(dir.wpath().c_str(), &cb2));
    ASSERT_EQ(1u, LoadList(engine2.get(), cb2, stop.strText));
    // The loaded task has id 0 in the new engine, whatever id it had in the old one.
    ASSERT_EQ(S_OK, engine2->StartTask(0));
    Notification done;
    // Takes Complete (4) and Error (5) alike, so a failed resume ends the wait at once and is
    // shown by the check below.
    ASSERT_TRUE(cb2.WaitFor([](const Notification& e) {
        return e.nEvent == EVT_STATUS_CHANGED && e.nParam1 == 0 && e.nParam2 >= TASK_STATUS_COMPLETE;
    }, &done, std::chrono::seconds(60)));
    EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
    // Comparing the whole file shows that the resumed ranges join the old ones without a gap or an
    // overlap.
    EXPECT_EQ(ContentBytes(3, 0, kSize), ReadFileBytes(dir.path() + "/data.bin"));
}

TEST_F(EngineDownloadTest, RemoveDuringDownloadStopsItsParts) {
    server.SetStandingFault("/f/data.bin", Fault::Make(Fault::RateLimit, 1024 * 1024));
    uint32_t id = AddReady();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 5));
    ASSERT_EQ(S_OK, engine->RemoveTask(id));
    Notification n;
    ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id, &n));
    EXPECT_EQ(S_OK, n.hr);
    // Taken after the remove result: from then on no part may report progress, and the partial
    // file must have gone with the task.
    size_t nProgress = cb.EventsOf(EVT_PROGRESS).size();
    Fence(engine.get(), cb);
    EXPECT_EQ(nProgress, cb.EventsOf(EVT_PROGRESS).size());
    EXPECT_TRUE(TaskIds(engine.get()).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data.bin"));
}

TEST_F(EngineDownloadTest, UninitAndReleaseWhileDownloadingReturnPromptly) {
    server.SetStandingFault("/f/data.bin", Fault::Make(Fault::RateLimit, 512 * 1024));
    uint32_t id = AddReady();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 3));
    Notification started;
    // The start has to be answered before the clock runs, so that the five seconds measure the
    // shutdown alone.
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &started));
    LetManagerGoIdle(started);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, engine->Uninit());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(TaskIds(engine.get()).empty());
    size_t nEvents = cb.Events().size();
    // Once the engine holds no reference to the callback, no notification is under way
    // and none can start.
    ASSERT_TRUE(WaitUntil([&] { return cb.Refs() == 1; }, kWait));
    EXPECT_EQ(nEvents, cb.Events().size());

    // Release without Uninit, mid-download, on a second engine.
    RecordingCallback cb2;
    EngineRef engine2;
    ASSERT_EQ(S_OK, engine2->Init(dir.wpath().c_str(), &cb2));
    uint32_t id2 = 0;
    ASSERT_EQ(S_OK, engine2->AddTask(url.c_str(), L"", L"second.bin", &id2));
    ASSERT_EQ(S_OK, engine2->StartTask(id2));
    ASSERT_TRUE(cb2.WaitForCount(EVT_PROGRESS, 3));
    start = std::chrono::steady_clock::now();
    // Reset returns the references left. Zero means this call was the last release and did the
    // whole shutdown itself, so the callback count below is checked at once, without the wait
    // needed after Uninit.
    EXPECT_EQ(0u, engine2.Reset());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(1, cb2.Refs());
}

TEST_F(EngineDownloadTest, PartThreadsNotifyConcurrentlyAndMayReadTheEngine) {
    server.SetStandingFault("/f/data.bin", Fault::Make(Fault::RateLimit, 4 * 1024 * 1024));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    uint32_t id = AddReady();
    ITAVREngine* pEngine = engine.get();
    std::mutex m;
    std::condition_variable cvInside;
    int nInside = 0, nMaxInside = 0, nHeld = 0;
    // Atomic because the hook counts failures before it takes the lock; the three counters above
    // change only under m.
    std::atomic<int> nReadFailures{0};
    // Runs on the thread that notifies. With three parts, a second thread must be able to enter
    // while the first is still inside.
    cb.hook = [&](const Notification& n) {
        if (n.nEvent != EVT_PROGRESS) return;
        // A host reading the engine from a part thread must not be held up.
        void* pv = nullptr;
        // Both reads are made before m is taken, so no thread calls into the engine while holding
        // the test's lock.
        if (pEngine->GetTaskInfo(id, &pv) != S_OK) ++nReadFailures;
        else static_cast<ITAVRETaskInfo*>(pv)->Release();
        uint32_t cbList = 0;
        if (pEngine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList) != S_OK) ++nReadFailures;
        std::unique_lock<std::mutex> lock(m);
        // The first thread makes both counts 1 and waits, which frees m; a second one then raises
        // them to 2 and its notify wakes the first.
        nMaxInside = std::max(nMaxInside, ++nInside);
        cvInside.notify_all();
        // The first few callers wait for a second thread to come in.
        if (nHeld < 6) {
            // At most six callers are held, for 500 ms each, so even strictly serial notifications
            // would lengthen the test by only about three seconds.
            ++nHeld;
            cvInside.wait_for(lock, std::chrono::milliseconds(500), [&] { return nMaxInside >= 2; });
        }
        --nInside;
    };
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_EQ(TASK_STATUS_COMPLETE, WaitFinished(id).nParam2);
    cb.hook = nullptr;
    EXPECT_GE(nMaxInside, 2) << "part threads call the host at the same time";
    EXPECT_EQ(0, nReadFailures.load());
}

}  // namespace
