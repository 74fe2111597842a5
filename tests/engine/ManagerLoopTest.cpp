// The manager thread: command order, every command on tasks that need no server
// (loaded from a list), the add-task back-off, Uninit idle and busy, notifications
// from several threads and hosts that call back into the engine.
#include "EngineTestUtil.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <thread>

using namespace enginetest;

namespace {

// The version every written task list carries (a version text, not an address).
const std::string kSchemaVer = "1.0.0.1";

// Gives each TEST_F here an engine whose Init has already succeeded, so commands posted by the
// body have a manager thread to run them. Tests that need the state before Init, or that give away
// the last reference, use plain TEST and build their own engine.
class ManagerLoopTest : public EngineTest {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test waits for notifications
    // from an engine that never started.
    void SetUp() override { ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb)); }
};

// EXPECT is used because gtest's ASSERT macros only compile in functions returning void. After a
// failed parse the caller still gets a value, so it must check the type before indexing.
Json::Value ParseList(const std::string& strText) {
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(strText, root)) << strText;
    return root;
}

TEST_F(ManagerLoopTest, UnknownTaskIdsReportInvalidArg) {
    struct Case {
        const char* name;
        // The three commands share one signature, so a pointer to member lets a single loop body
        // cover them.
        HRESULT (ITAVREngine::*pfn)(uint32_t);
        uint32_t nEvent;
    };
    const Case cases[] = {
        {"start", &ITAVREngine::StartTask, EVT_START_RESULT},
        {"pause", &ITAVREngine::PauseTask, EVT_PAUSE_RESULT},
        {"remove", &ITAVREngine::RemoveTask, EVT_REMOVE_RESULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // S_OK only says that the command was posted. That the id is unknown shows up later, in
        // the notification's hr.
        EXPECT_EQ(S_OK, (engine.get()->*c.pfn)(12345));
        Notification n;
        ASSERT_TRUE(cb.WaitForTask(c.nEvent, 12345, &n));
        EXPECT_EQ(0, n.nParam2);
        EXPECT_EQ(E_INVALIDARG, n.hr);
    }
    EXPECT_EQ(3u, cb.Events().size()) << "nothing else happens";
}

TEST(ManagerLoopBeforeInit, CommandsPostedBeforeInitRunInOrderOnceInitialised) {
    TempDir dir;
    RecordingCallback cb;
    // Taken before the engine exists, so the later comparison counts only what this engine adds.
    const int nThreadsBefore = CountManagerThreads();
    EngineRef engine;
    ASSERT_EQ(S_OK, engine->StartTask(5));
    const char szList[] = "[{}]";
    // sizeof counts the terminator: 4 characters plus the zero byte give a length of 5.
    ASSERT_EQ(S_OK, engine->LoadTaskList(szList, sizeof(szList)));
    ASSERT_EQ(S_OK, engine->StartAllTasks());
    EXPECT_EQ(nThreadsBefore, CountManagerThreads()) << "no thread to run them";
    EXPECT_TRUE(cb.Events().empty());
    // Starts at a value that cannot be right, so the 0 below proves that the call wrote it.
    uint32_t n = 9;
    EXPECT_EQ(S_OK, engine->GetTaskCount(&n));
    EXPECT_EQ(0u, n) << "nothing runs without a manager thread";

    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    // The second start result belongs to start-all, the last of the three commands. Once it is in,
    // all earlier notifications are too and the copy below is complete.
    ASSERT_TRUE(cb.WaitForCount(EVT_START_RESULT, 2));
    std::vector<Notification> v = cb.Events();
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ(EVT_START_RESULT, v[0].nEvent);
    EXPECT_EQ(5u, v[0].nParam1);
    // Id 5 is unknown when its start runs, and the load behind it only adds id 0.
    EXPECT_EQ(E_INVALIDARG, v[0].hr);
    EXPECT_EQ(EVT_LOAD_RESULT, v[1].nEvent);
    EXPECT_EQ(1u, v[1].nParam1);
    EXPECT_EQ(EVT_START_RESULT, v[2].nEvent);
    EXPECT_EQ(0u, v[2].nParam1) << "the loaded task, started by start-all";
}

struct LoadCase {
    const char* name;
    std::string strText;
    uintptr_t nReported;  // EVT_LOAD_RESULT nParam1 (the table already holds one task)
    HRESULT hr;
    uint32_t nTableAfter;
};

TEST_F(ManagerLoopTest, LoadListTable) {
    // The reported number is the size of the whole table, not of the list: two tasks on top of the
    // one already there give 3. A text that does not parse reports 0 with E_FAIL and leaves that
    // one task alone. In the mixed array, 3 means that two of the six elements became tasks.
    const LoadCase cases[] = {
        {"empty array keeps the table", "[]", 1, S_OK, 1},
        {"two tasks added", "[{},{}]", 3, S_OK, 3},
        {"white space around", " [ {} ]\n", 2, S_OK, 2},
        {"unterminated array", "[", 0, E_FAIL, 1},
        {"unterminated object", "{\"a\":", 0, E_FAIL, 1},
        {"not JSON", "nonsense", 0, E_FAIL, 1},
        {"number root holds no tasks", "5", 1, S_OK, 1},
        {"string root holds no tasks", "\"text\"", 1, S_OK, 1},
        {"null root holds no tasks", "null", 1, S_OK, 1},
        {"elements that are no objects are skipped", "[1,\"x\",true,[],null,{}]", 3, S_OK, 3},
        {"wrong-typed members do not stop the load",
         "[{\"DownloadUrl\":5,\"FileName\":{},\"FilePath\":[1],\"MD5\":true,\"WriteOffset\":[1,{},[2],null],"
         "\"WriteFrom\":7,\"Custom\":[3,\"a\",{\"k\":[]},{\"j\":{}}],\"FileSize\":[],\"CompleteBytes\":{},"
         "\"CurrPosition\":1.5,\"StartTime\":9,\"DownloadDuration\":[],\"Status\":[],\"SupportPartial\":\"x\","
         "\"SchemaVer\":{}},{\"WriteOffset\":{\"b\":\"2\",\"a\":\"1\"},\"Custom\":{\"z\":{\"k\":\"v\"}}}]",
         3, S_OK, 3},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback rec;  // outlives the engine that holds it
        // A new engine for each case, as loads add to the table and the ids count on; a shared one
        // would make each row depend on those before it.
        EngineRef e;
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        // The task loaded first tells adding from replacing: if a load replaced the table,
        // \"[{},{}]\" would end at 2 instead of 3.
        ASSERT_EQ(1u, LoadList(e.get(), rec, "[{}]"));
        ASSERT_EQ(S_OK, e->LoadTaskList(c.strText.c_str(), static_cast<uint32_t>(c.strText.size() + 1)));
        ASSERT_TRUE(rec.WaitForCount(EVT_LOAD_RESULT, 2));
        // Index 0 is the result of the preparing load, index 1 that of the case.
        Notification n = rec.EventsOf(EVT_LOAD_RESULT)[1];
        EXPECT_EQ(c.nReported, n.nParam1);
        EXPECT_EQ(0, n.nParam2);
        EXPECT_EQ(c.hr, n.hr);
        std::vector<uint32_t> ids = TaskIds(e.get());
        ASSERT_EQ(c.nTableAfter, ids.size());
        // Ids run from 0 without gaps, so skipped elements and failed loads use up none.
        for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(i, ids[i]);
    }
}

TEST_F(ManagerLoopTest, LoadListLengthZeroAndTextUpToFirstZeroByte) {
    ASSERT_EQ(1u, LoadList(engine.get(), cb, "[{}]"));
    // The text itself is valid and would add a task; only the length keeps it from being read.
    ASSERT_EQ(S_OK, engine->LoadTaskList("[{}]", 0));
    ASSERT_TRUE(cb.WaitForCount(EVT_LOAD_RESULT, 2));
    Notification n = cb.EventsOf(EVT_LOAD_RESULT)[1];
    EXPECT_EQ(0u, n.nParam1) << "a length of 0 reports 0 whatever the table holds";
    EXPECT_EQ(S_OK, n.hr);

    // The array is 17 bytes long: 7 of list, a zero byte, 8 of broken text and the terminator. The
    // full length is passed, so a parser that read past the first zero byte would fail instead of
    // reporting 1 + 2 = 3.
    const char szText[] = "[{},{}]\0[garbage";
    ASSERT_EQ(S_OK, engine->LoadTaskList(szText, sizeof(szText)));
    ASSERT_TRUE(cb.WaitForCount(EVT_LOAD_RESULT, 3));
    n = cb.EventsOf(EVT_LOAD_RESULT)[2];
    EXPECT_EQ(3u, n.nParam1);
    EXPECT_EQ(S_OK, n.hr);
}

TEST_F(ManagerLoopTest, LoadedTasksTakeFreshIdsAndKeepListOrder) {
    uint32_t nAdded = 0;
    // AddTask hands out the id at once, while the manager thread finds the empty URL unusable
    // later. The status event marks the end of that add; id 0 is then spent although no task holds
    // it.
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &nAdded));  // takes id 0, never enters
    ASSERT_TRUE(cb.WaitForTask(EVT_STATUS_CHANGED, 0));
    // The root is an object here, and its members serve as the list. \"b\" comes first in the
    // text, but JsonCpp keeps members sorted by name, so \"a\" is loaded first and gets id 1.
    ASSERT_EQ(2u, LoadList(engine.get(), cb,
                           "{\"b\":{\"FileName\":\"B\",\"SchemaVer\":\"" + kSchemaVer + "\"},"
                           "\"a\":{\"FileName\":\"A\",\"SchemaVer\":\"" + kSchemaVer + "\"}}"));
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), TaskIds(engine.get()));
    EXPECT_EQ(L"A", TaskString(engine.get(), 1, PROP_FILE_NAME)) << "object members in byte order of the names";
    EXPECT_EQ(L"B", TaskString(engine.get(), 2, PROP_FILE_NAME));
    EXPECT_EQ(1u, TaskUInt32(engine.get(), 1, PROP_TASK_ID)) << "the record holds the new id";

    uint32_t nNext = 0;
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &nNext));
    EXPECT_EQ(3u, nNext) << "AddTask and the load share one counter";
}

TEST_F(ManagerLoopTest, TaskInfoIsALiveReferenceThatOutlivesRemoval) {
    ASSERT_EQ(2u, LoadList(engine.get(), cb, "[{\"FileName\":\"keep\"},{}]"));
    void* pv = nullptr;
    // The call hands out a reference that the test owns and must give back with Release, which is
    // what keeps the record alive past the removal below.
    ASSERT_EQ(S_OK, engine->GetTaskInfo(0, &pv));
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    EXPECT_EQ(E_POINTER, engine->GetTaskInfo(0, nullptr));

    ASSERT_EQ(S_OK, engine->RemoveTask(0));
    Notification n;
    ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, 0, &n));
    EXPECT_EQ(S_OK, n.hr);
    EXPECT_EQ((std::vector<uint32_t>{1}), TaskIds(engine.get()));
    // A non-null marker that is never dereferenced; only the returned code matters here.
    void* pvGone = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_INVALIDARG, engine->GetTaskInfo(0, &pvGone));

    uint32_t cch = 0;
    // The length includes the terminator: \"keep\" has 4 characters, so 5.
    ASSERT_EQ(S_OK, pInfo->GetPropStringLength(PROP_FILE_NAME, &cch));
    EXPECT_EQ(5u, cch) << "the host's reference keeps the removed record readable";
    pInfo->Release();
}

TEST_F(ManagerLoopTest, StopAllOnEmptyTable) {
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    Notification n;
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &n));
    EXPECT_NE(0u, n.nParam1);
    EXPECT_EQ(5, n.nParam2);
    // JsonCpp writes a value that nothing was appended to as null, not as []. With the newline
    // that is 5 characters, the nParam2 checked above.
    EXPECT_EQ("null\n", n.strText);
    EXPECT_EQ(S_OK, n.hr);

    cb.Clear();
    ASSERT_EQ(S_OK, engine->StopAllTasks(false));
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &n));
    // Without a request for the list both parameters are 0, so a host can tell this from an empty
    // table, which still yields text.
    EXPECT_EQ(0u, n.nParam1);
    EXPECT_EQ(0, n.nParam2);
    EXPECT_EQ(S_OK, n.hr);
    EXPECT_EQ(1u, cb.Events().size());
}

TEST_F(ManagerLoopTest, StopAllReleasesEachTaskInOrderAndHandsBackTheList) {
    ASSERT_EQ(2u, LoadList(engine.get(), cb,
                           "[{\"FileName\":\"one\",\"Status\":\"Downloading\",\"SchemaVer\":\"" + kSchemaVer +
                               "\"},{\"FileName\":\"two\",\"Status\":\"Waiting\",\"SchemaVer\":\"" + kSchemaVer +
                               "\"}]"));
    // Drops the load's notification, so that the indexes below start at the first event of
    // stop-all.
    cb.Clear();
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT));
    std::vector<Notification> v = cb.Events();
    // Two events for each of the two tasks plus the final result: 2 * 2 + 1 = 5.
    ASSERT_EQ(5u, v.size());
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Task i owns the pair v[2 * i] and v[2 * i + 1], so task 1 is found at 2 and 3. The pairs
        // must not interleave.
        EXPECT_EQ(EVT_STATUS_CHANGED, v[2 * i].nEvent);
        EXPECT_EQ(i, v[2 * i].nParam1);
        EXPECT_EQ(TASK_STATUS_PAUSE, v[2 * i].nParam2);
        EXPECT_EQ(S_OK, v[2 * i].hr);
        EXPECT_EQ(EVT_TASK_RELEASED, v[2 * i + 1].nEvent);
        // The release event carries 0 for both tasks, not the id. Only its place right after the
        // status event tells which task it belongs to.
        EXPECT_EQ(0u, v[2 * i + 1].nParam1);
        EXPECT_EQ(S_OK, v[2 * i + 1].hr);
    }
    const Notification& result = v[4];
    EXPECT_EQ(EVT_STOP_ALL_RESULT, result.nEvent);
    EXPECT_EQ(S_OK, result.hr);
    EXPECT_EQ(static_cast<int64_t>(result.strText.size()), result.nParam2);
    // Must be fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(result.strText.empty());
    EXPECT_EQ('\n', result.strText.back());
    EXPECT_EQ(std::string::npos, result.strText.find(": ")) << "compact form";
    Json::Value list = ParseList(result.strText);
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("one", list[0]["FileName"].asString());
    EXPECT_EQ("Pause", list[0]["Status"].asString()) << "written after the abort";
    EXPECT_EQ("two", list[1]["FileName"].asString());
    EXPECT_EQ(kSchemaVer, list[1]["SchemaVer"].asString());

    EXPECT_EQ(2u, TaskIds(engine.get()).size()) << "the tasks stay in the table";

    // The same list through GetTaskList.
    uint32_t cbList = 0;
    // First call with no buffer to learn the size, second call to fill a buffer of that size.
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
    std::string strList(cbList, '\0');
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&strList[0]), &cbList));
    // Follows the length that the second call leaves in cbList, so the comparison covers just the
    // bytes reported.
    strList.resize(cbList);
    EXPECT_EQ(result.strText, strList);
}

TEST_F(ManagerLoopTest, PauseAllAndStartAllReportEveryTaskInIdOrder) {
    ASSERT_EQ(3u, LoadList(engine.get(), cb, "[{},{},{}]"));
    cb.Clear();
    ASSERT_EQ(S_OK, engine->PauseAllTasks());
    // All pauses must be reported before the starts are posted, which puts the pause results at 0
    // to 2 and the start results at 3 to 5.
    ASSERT_TRUE(cb.WaitForCount(EVT_PAUSE_RESULT, 3));
    // Loaded tasks have no URL: their start fails, and is reported all the same.
    ASSERT_EQ(S_OK, engine->StartAllTasks());
    ASSERT_TRUE(cb.WaitForCount(EVT_START_RESULT, 3));
    std::vector<Notification> v = cb.Events();
    ASSERT_EQ(6u, v.size());
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(EVT_PAUSE_RESULT, v[i].nEvent);
        EXPECT_EQ(i, v[i].nParam1);
        EXPECT_EQ(S_OK, v[i].hr);
        EXPECT_EQ(EVT_START_RESULT, v[3 + i].nEvent);
        EXPECT_EQ(i, v[3 + i].nParam1);
        EXPECT_TRUE(FAILED(v[3 + i].hr));
    }
    EXPECT_EQ(3u, TaskIds(engine.get()).size());
}

TEST_F(ManagerLoopTest, EmptyUrlFailsSevenAttemptsWithGrowingBackoff) {
    uint32_t id = 99;
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    // Posted while the add is still failing its attempts. Commands run one at a time, so the start
    // result can only follow the add's last event.
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id));
    std::vector<Notification> v = cb.Events();
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(EVT_STATUS_CHANGED, v[0].nEvent);
    EXPECT_EQ(id, v[0].nParam1);
    EXPECT_EQ(TASK_STATUS_ERROR, v[0].nParam2);
    EXPECT_EQ(E_INVALIDARG, v[0].hr) << "the last attempt's failure";
    EXPECT_EQ(E_INVALIDARG, v[1].hr) << "the start waited, and the task never entered the table";

    std::vector<uint32_t> sleeps = services.Sleeps();
    // Seven attempts have six waits between them; nothing is waited for after the last.
    ASSERT_EQ(6u, sleeps.size());
    for (size_t i = 0; i < sleeps.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked first because the division below would hide a remainder.
        EXPECT_EQ(0u, sleeps[i] % 1000);
        // Wait i is 2^i seconds plus the extra: for i = 3 that is 8 + 1 to 3, so 9000 to 11000 ms.
        // A wait shorter than 2^i wraps round to a huge unsigned value and fails the upper bound.
        uint32_t nExtra = sleeps[i] / 1000 - (1u << i);
        EXPECT_GE(nExtra, 1u);
        EXPECT_LE(nExtra, 3u);
    }
}

TEST_F(ManagerLoopTest, BackoffExtraIsOneOrTwoSeconds) {
    // Draws of a 15-bit value give 1 or 2 about equally (3 is one value in 32768).
    for (int i = 0; i < 6; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    }
    // Each failed add ends in one status event, so six of them mean that all waits are recorded.
    ASSERT_TRUE(cb.WaitForCount(EVT_STATUS_CHANGED, 6));
    std::vector<uint32_t> sleeps = services.Sleeps();
    ASSERT_EQ(36u, sleeps.size());
    int nCount[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < sleeps.size(); ++i) {
        // i % 6 starts the powers again for each task: entry 7 is the second wait of the second
        // task, so 2 is subtracted. This works because the adds run one after another and their
        // waits do not mix.
        uint32_t nExtra = sleeps[i] / 1000 - (1u << (i % 6));
        // Must be fatal, as nExtra indexes an array of four in the next step.
        ASSERT_LE(nExtra, 3u);
        ++nCount[nExtra];
    }
    EXPECT_EQ(0, nCount[0]);
    // The bound is loose on purpose of stability: with 36 even, independent draws, three or fewer
    // of one value come up about once in ten million runs.
    EXPECT_GT(nCount[1], 3);
    EXPECT_GT(nCount[2], 3);
}

TEST_F(ManagerLoopTest, UninitWhileIdleReleasesAndEmptiesTheTable) {
    ASSERT_EQ(2u, LoadList(engine.get(), cb, "[{},{}]"));
    // The manager has to be idle first. A quit that finds it inside a command is not executed and
    // leaves the table filled, as the next test shows.
    LetManagerGoIdle(cb.EventsOf(EVT_LOAD_RESULT).back());
    cb.Clear();
    ASSERT_EQ(S_OK, engine->Uninit());
    EXPECT_TRUE(TaskIds(engine.get()).empty());
    for (const Notification& n : cb.Events()) ADD_FAILURE() << "quitting notifies nothing: " << Describe(n);
    // The one reference left is the test's own, so the engine has let go of the callback.
    EXPECT_EQ(1, cb.Refs());
}

TEST_F(ManagerLoopTest, UninitWhileBusyEndsAfterTheRunningCommand) {
    services.sleepMicrosPerMilli = 1000;  // real waits: the add's back-off would take over a minute
    ASSERT_EQ(1u, LoadList(engine.get(), cb, "[{}]"));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    ASSERT_EQ(S_OK, engine->StartTask(0));  // queued behind the add, dropped by Uninit
    // The first recorded wait proves that the add is running, so Uninit below meets a busy manager
    // and not a queue that has yet to start.
    ASSERT_TRUE(WaitUntil([&] { return !services.Sleeps().empty(); }, kWait)) << "the manager is inside the add";
    ASSERT_EQ(S_OK, engine->Uninit());
    EXPECT_EQ(1u, services.Sleeps().size()) << "the quit ended the add's wait";
    ASSERT_EQ(1u, cb.EventsOf(EVT_STATUS_CHANGED).size());
    EXPECT_EQ(E_ABORT, cb.EventsOf(EVT_STATUS_CHANGED)[0].hr) << "the add ended, the task never entered";
    EXPECT_TRUE(cb.EventsOf(EVT_START_RESULT).empty()) << "later commands are not executed";
    EXPECT_EQ(1u, TaskIds(engine.get()).size()) << "the quit command was not executed";
    EXPECT_EQ(1, cb.Refs());
}

TEST_F(ManagerLoopTest, InitAfterBusyUninitFinishesTheQuitAndDropsStaleCommands) {
    // Fifty times faster than real time: the first wait of 2 to 4 seconds takes 40 to 80 ms, long
    // enough for Uninit to arrive within it.
    services.sleepMicrosPerMilli = 20;
    ASSERT_EQ(1u, LoadList(engine.get(), cb, "[{}]"));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    ASSERT_EQ(S_OK, engine->StartTask(0));  // posted in the old session
    WaitUntil([&] { return !services.Sleeps().empty(); }, kWait);
    ASSERT_EQ(S_OK, engine->Uninit());
    // The loaded task is still there, which shows that the quit command was left in the queue.
    ASSERT_EQ(1u, TaskIds(engine.get()).size());
    services.sleepMicrosPerMilli = 0;

    ASSERT_EQ(S_OK, engine->PauseTask(5));  // posted between the sessions: kept
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, 5));
    EXPECT_TRUE(TaskIds(engine.get()).empty()) << "the quit left behind ran first";
    // The start was queued ahead of the pause, so with the pause already reported it can no longer
    // turn up.
    EXPECT_TRUE(cb.EventsOf(EVT_START_RESULT).empty()) << "the old session's start was dropped";
}

TEST_F(ManagerLoopTest, NotificationsFromSeveralThreadsOverlap) {
    // Every caller waits inside OnNotify until all are in: only possible when no lock is
    // held around the host's callback.
    constexpr int kThreads = 8;
    std::mutex m;
    std::condition_variable cv;
    int nInside = 0, nMaxInside = 0;
    cb.hook = [&](const Notification& n) {
        // Other events must pass straight through, or they would be held here and counted as
        // callers.
        if (n.nEvent != EVT_PROGRESS) return;
        std::unique_lock<std::mutex> lock(m);
        nMaxInside = std::max(nMaxInside, ++nInside);
        cv.notify_all();
        // The wait gives up m, so the other callers can get in. The condition tests the maximum,
        // not nInside: the first thread to leave lowers nInside to 7, and the rest would then wait
        // for the timeout. If callbacks were serialised, the 5 second limit would end each wait
        // and leave the maximum at 1, a failed check instead of a hang.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return nMaxInside >= kThreads; });
        --nInside;
    };
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t)
        vecThreads.emplace_back([t] { CZQDownloadMgr::NotifyHost(EVT_PROGRESS, static_cast<uint32_t>(t), 100, S_OK); });
    for (auto& t : vecThreads) t.join();
    EXPECT_EQ(kThreads, nMaxInside);
    EXPECT_EQ(static_cast<size_t>(kThreads), cb.EventsOf(EVT_PROGRESS).size());
    // The hook refers to locals of this body, while cb lives on in the fixture, so it is cleared
    // before they go.
    cb.hook = nullptr;
}

TEST_F(ManagerLoopTest, NotifyHostWithoutCallbackDoesNothing) {
    ASSERT_EQ(S_OK, engine->Uninit());
    // NotifyHost is static and needs no engine object, so it can be called at a time when no
    // callback is set.
    CZQDownloadMgr::NotifyHost(EVT_PROGRESS, 1, 1, S_OK);
    EXPECT_TRUE(cb.Events().empty());
}

TEST_F(ManagerLoopTest, HostMayReadTheEngineInsideEveryNotification) {
    // Atomic because the hook runs on the manager thread while the test thread reads the count.
    std::atomic<int> nReads{0};
    ITAVREngine* pEngine = engine.get();
    cb.hook = [&](const Notification& n) {
        uint32_t nCount = 0, cbList = 0, id = 0;
        // These reads would block for ever if the notifying thread still held a plain lock that
        // they need.
        EXPECT_EQ(S_OK, pEngine->GetTaskCount(&nCount));
        EXPECT_EQ(S_OK, pEngine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
        // With an empty table nCount - 1 would wrap round to the largest index.
        if (nCount) {
            EXPECT_EQ(S_OK, pEngine->GetTaskIdAt(nCount - 1, &id));
        }
        void* pv = nullptr;
        // The release event's nParam1 is no task id, so it is left out. The load result's is a
        // count, which may match no task; the lookup may therefore fail, and only a reference
        // really obtained is released.
        if (n.nEvent != EVT_TASK_RELEASED && pEngine->GetTaskInfo(static_cast<uint32_t>(n.nParam1), &pv) == S_OK)
            static_cast<ITAVRETaskInfo*>(pv)->Release();
        // Posting from inside a notification is allowed too.
        if (n.nEvent == EVT_LOAD_RESULT && n.nParam1 == 2) {
            EXPECT_EQ(S_OK, pEngine->PauseAllTasks());
        }
        ++nReads;
    };
    ASSERT_EQ(2u, LoadList(engine.get(), cb, "[{},{}]"));
    ASSERT_TRUE(cb.WaitForCount(EVT_PAUSE_RESULT, 2));
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT));
    ASSERT_EQ(S_OK, engine->RemoveTask(1));
    ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, 1));
    EXPECT_EQ(static_cast<int>(cb.Events().size()), nReads.load());
    cb.hook = nullptr;
}

TEST_F(ManagerLoopTest, UninitInsideANotificationDoesNotDeadlock) {
    // Starts as a failure code, so S_OK below can only come from the hook's call.
    std::atomic<HRESULT> hrUninit{E_UNEXPECTED};
    ITAVREngine* pEngine = engine.get();
    cb.hook = [&](const Notification& n) {
        // This runs on the manager thread, which cannot join itself, so Uninit has to return with
        // the thread still running.
        if (n.nEvent == EVT_LOAD_RESULT) hrUninit = pEngine->Uninit();
    };
    const char szList[] = "[{}]";
    ASSERT_EQ(S_OK, engine->LoadTaskList(szList, sizeof(szList)));
    ASSERT_TRUE(cb.WaitForEvent(EVT_LOAD_RESULT));
    EXPECT_EQ(S_OK, hrUninit.load());
    // Posting still succeeds after the loop has ended; the command just stays in the queue.
    ASSERT_EQ(S_OK, engine->StartTask(0));  // the loop has ended: not executed
    cb.hook = nullptr;
    EXPECT_EQ(0u, engine.Reset()) << "a later release joins the ended thread";
    EXPECT_TRUE(cb.EventsOf(EVT_START_RESULT).empty());
    EXPECT_EQ(1, cb.Refs());
}

TEST(ManagerLoopSelfRelease, LastReleaseInsideANotificationDestroysTheEngineLater) {
    DebugCapture capture;
    TempDir dir;
    RecordingCallback cb;
    int nThreadsBefore = CountManagerThreads();
    EngineRef engine;
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    // Detach takes the reference away from the holder, whose destructor would otherwise release
    // the engine a second time.
    ITAVREngine* pEngine = engine.Detach();
    std::atomic<ULONG> nReleased{99};
    cb.hook = [&](const Notification& n) {
        // This is the last reference, given up while the engine's own code is still on the stack
        // below the callback. pEngine must not be used after it.
        if (n.nEvent == EVT_LOAD_RESULT) nReleased = pEngine->Release();
    };
    const char szList[] = "[{}]";
    ASSERT_EQ(S_OK, pEngine->LoadTaskList(szList, sizeof(szList)));
    ASSERT_TRUE(cb.WaitForEvent(EVT_LOAD_RESULT));
    EXPECT_EQ(0u, nReleased.load());
    // The engine goes on the manager thread once the notification has returned.
    WaitUntil([&] { return cb.Refs() == 1 && CountManagerThreads() == nThreadsBefore; }, kWait);
    // Checked again after the wait, whose own result is not used, so that a timeout shows which of
    // the two conditions was not met.
    EXPECT_EQ(1, cb.Refs());
    EXPECT_EQ(nThreadsBefore, CountManagerThreads());
    EXPECT_TRUE(capture.Contains(L"~CZQDownloadMgr"));
    cb.hook = nullptr;
    ResetLoggerForTest();
}

}  // namespace
