// The engine's immediate methods and its lifecycle: Init, Uninit, the reading methods,
// options, the task list sizes, argument checks.
#include "EngineTestUtil.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

using namespace enginetest;

namespace {

// Calls the engine's methods directly and checks return codes, out values and the callback's
// reference count, mostly without downloading anything. Init is left to each test, so the
// behaviour before Init, after a failed one and after Uninit can be observed. The callback's count
// shows who owns it: 1 is the test's own reference, 2 means the engine holds it as well. Tests
// that need the manager thread call Init and then wait for its events.
class EngineInterfaceTest : public EngineTest {};

TEST_F(EngineInterfaceTest, NullArgumentsAreRefused) {
    uint32_t n = 0;
    void* pv = nullptr;
    struct Case {
        const char* name;
        HRESULT hr;
        HRESULT hrExpected;
    };
    // The calls run here, in order, while the table is filled; the loop below only compares
    // results. A null size pointer for GetTaskList gives E_INVALIDARG, unlike the null pointers
    // that give E_POINTER.
    const Case cases[] = {
        {"Init null folder", engine->Init(nullptr, &cb), E_POINTER},
        {"Init null callback", engine->Init(dir.wpath().c_str(), nullptr), E_POINTER},
        {"LoadTaskList null", engine->LoadTaskList(nullptr, 5), E_POINTER},
        {"AddTask null url", engine->AddTask(nullptr, L"", L"", &n), E_POINTER},
        {"AddTask null md5", engine->AddTask(L"", nullptr, L"", &n), E_POINTER},
        {"AddTask null name", engine->AddTask(L"", L"", nullptr, &n), E_POINTER},
        {"AddTask null id", engine->AddTask(L"", L"", L"", nullptr), E_POINTER},
        {"GetTaskCount null", engine->GetTaskCount(nullptr), E_POINTER},
        {"GetTaskIdAt null", engine->GetTaskIdAt(0, nullptr), E_POINTER},
        {"GetTaskInfo unknown id", engine->GetTaskInfo(0, &pv), E_INVALIDARG},
        {"SetOption null folder", engine->SetOption(OPT_DOWNLOAD_FOLDER, 0), E_POINTER},
        {"SetOption unknown option", engine->SetOption(2, 0), E_INVALIDARG},
        {"SetOption negative option", engine->SetOption(-1, 0), E_INVALIDARG},
        {"GetTaskList null size", engine->GetTaskList(LIST_FORMAT_JSON, nullptr, nullptr), E_INVALIDARG},
        {"GetTaskList format 999", engine->GetTaskList(999, nullptr, &n), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hrExpected, c.hr);
    }
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(1, cb.Refs()) << "no refused Init kept the callback";
    uint32_t id = 99;
    // Empty strings are accepted where null is not, and AddTask works without Init. The first id
    // is 0, so 99 shows that it was written.
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    EXPECT_EQ(0u, id) << "refused AddTask calls hand out no id";
}

TEST_F(EngineInterfaceTest, InitCreatesMissingFolderButNotItsParent) {
    const std::filesystem::path base(dir.path());
    // Two levels are missing here. Only the last level of a path is created, so this fails and
    // must not leave "no" behind.
    const std::wstring strMissingParent = (base / "no" / "such").wstring();
    EXPECT_EQ(E_FAIL, engine->Init(strMissingParent.c_str(), &cb));
    EXPECT_FALSE(std::filesystem::exists(base / "no"));
    EXPECT_EQ(1, cb.Refs()) << "a failed folder changes nothing";

    const std::wstring strNew = (base / "new").wstring();
    ASSERT_EQ(S_OK, engine->Init(strNew.c_str(), &cb)) << "no thread was started by the failed Init";
    EXPECT_TRUE(std::filesystem::is_directory(base / "new"));
    // One reference is the test's own, the other the engine's.
    EXPECT_EQ(2, cb.Refs());
}

TEST_F(EngineInterfaceTest, InitOnExistingFolderAndOnAFile) {
    const std::filesystem::path base(dir.path());
    WriteFileBytes((base / "plain").string(), "x");
    EXPECT_EQ(E_FAIL, engine->Init((base / "plain").wstring().c_str(), &cb)) << "a file is no folder";
    // The failed Init does not block the engine: the same object accepts a valid folder
    // afterwards.
    EXPECT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
}

TEST_F(EngineInterfaceTest, SecondInitReplacesCallbackButFails) {
    RecordingCallback cb2;
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    // E_FAIL does not mean that nothing happened: the callback has been exchanged by the time the
    // call returns.
    EXPECT_EQ(E_FAIL, engine->Init(dir.wpath().c_str(), &cb2));
    EXPECT_EQ(1, cb.Refs()) << "the old callback was released";
    EXPECT_EQ(2, cb2.Refs());
    // The running manager continues and reports to the new callback.
    ASSERT_EQ(S_OK, engine->StartTask(3));
    EXPECT_TRUE(cb2.WaitForTask(EVT_START_RESULT, 3));
    EXPECT_TRUE(cb.Events().empty());
    // The same callback again changes nothing (the notification's own reference is
    // let go just after OnNotify returns).
    WaitUntil([&] { return cb2.Refs() == 2; }, kWait);
    EXPECT_EQ(E_FAIL, engine->Init(dir.wpath().c_str(), &cb2));
    EXPECT_EQ(2, cb2.Refs());
    engine->Uninit();  // cb2 goes before the fixture's engine
    EXPECT_EQ(1, cb2.Refs());
}

TEST_F(EngineInterfaceTest, UninitReleasesCallbackAndMayRepeat) {
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    EXPECT_EQ(S_OK, engine->Uninit());
    EXPECT_EQ(1, cb.Refs());
    EXPECT_EQ(S_OK, engine->Uninit());
    // An engine that never saw Init has no manager to stop, and Uninit must still succeed.
    EngineRef fresh;
    EXPECT_EQ(S_OK, fresh->Uninit()) << "Uninit before Init";
}

TEST_F(EngineInterfaceTest, TaskIdsCountUpAndRestartAfterUninit) {
    uint32_t id = 99;
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    EXPECT_EQ(0u, id);
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    EXPECT_EQ(1u, id);
    ASSERT_EQ(S_OK, engine->Uninit());
    // Uninit starts the numbering again at 0, so an id from before it may later name another task.
    ASSERT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
    EXPECT_EQ(0u, id);
}

// Four threads add 100 tasks each. 400 different ids with 399 as the highest means that none was
// repeated and none left out.
TEST_F(EngineInterfaceTest, ConcurrentAddTaskNeverRepeatsAnId) {
    std::mutex m;
    std::set<uint32_t> ids;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        vecThreads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                uint32_t id = 0;
                EXPECT_EQ(S_OK, engine->AddTask(L"", L"", L"", &id));
                // The lock guards only the set. AddTask is called outside it so that the calls can
                // really overlap.
                std::lock_guard<std::mutex> lock(m);
                ids.insert(id);
            }
        });
    }
    for (auto& t : vecThreads) t.join();
    EXPECT_EQ(400u, ids.size());
    EXPECT_EQ(399u, *ids.rbegin());
}

TEST_F(EngineInterfaceTest, EmptyTableReadsAndListSizes) {
    uint32_t n = 99;
    EXPECT_EQ(S_OK, engine->GetTaskCount(&n));
    EXPECT_EQ(0u, n);
    // A value the engine would not write, to show that the failed call leaves the out argument
    // alone.
    uint32_t id = 77;
    EXPECT_EQ(E_FAIL, engine->GetTaskIdAt(0, &id));
    EXPECT_EQ(77u, id);
    // A marker address that is only compared, never dereferenced.
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_INVALIDARG, engine->GetTaskInfo(0, &pv));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), pv) << "left untouched";

    // "null" plus a line feed is 5 bytes; without a buffer the size is two more.
    uint32_t cbList = 0;
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
    EXPECT_EQ(7u, cbList);
    unsigned char buf[16];
    // The fill byte shows up any write past the reported size or by a refused call.
    std::memset(buf, 0xAB, sizeof(buf));
    // Exactly the length of the text is enough, although the size query answered 7.
    cbList = 5;
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, buf, &cbList));
    EXPECT_EQ(5u, cbList);
    EXPECT_EQ(0, std::memcmp(buf, "null\n", 5));
    EXPECT_EQ(0xAB, buf[5]) << "no terminating zero is added";
    std::memset(buf, 0xAB, sizeof(buf));
    // One byte short: the call is refused whole, with no partial text and the size unchanged.
    cbList = 4;
    EXPECT_EQ(E_INVALIDARG, engine->GetTaskList(LIST_FORMAT_JSON, buf, &cbList));
    EXPECT_EQ(4u, cbList);
    EXPECT_EQ(0xAB, buf[0]);
    // The buffer would be large enough, so the refusal is due to the format.
    cbList = 7;
    EXPECT_EQ(E_INVALIDARG, engine->GetTaskList(999, buf, &cbList));
    EXPECT_EQ(7u, cbList);
}

TEST_F(EngineInterfaceTest, ReInitAfterUninitRunsCommandsAgain) {
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(S_OK, engine->Uninit());
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    // More than one command: a manager that kept the shutdown flag would stop after one.
    ASSERT_EQ(S_OK, engine->StartTask(7));
    ASSERT_EQ(S_OK, engine->PauseTask(8));
    ASSERT_EQ(S_OK, engine->RemoveTask(9));
    // Waiting for the last command is enough, as commands are answered in order; the count of 3
    // then shows that the first two were answered as well.
    EXPECT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, 9));
    EXPECT_EQ(3u, cb.Events().size());
}

TEST_F(EngineInterfaceTest, ReadersDuringLoadSeeWholeTable) {
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    // Shared by the two threads, hence atomic.
    std::atomic<bool> bStop{false};
    std::atomic<int> nBadReads{0};
    std::thread reader([&] {
        while (!bStop) {
            uint32_t cbList = 0;
            if (engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList) != S_OK) ++nBadReads;
            std::vector<uint32_t> ids = TaskIds(engine.get());
            // Ids must strictly rise. An equal or smaller neighbour means that the reader saw a
            // table in the middle of a change.
            for (size_t i = 1; i < ids.size(); ++i)
                if (ids[i] <= ids[i - 1]) ++nBadReads;
        }
    });
    // Each load adds three tasks to those already there, so 20 loads leave 60.
    for (int i = 0; i < 20; ++i) LoadList(engine.get(), cb, "[{},{},{}]");
    bStop = true;
    // The reader has to be finished before its count is judged and the engine goes away.
    reader.join();
    EXPECT_EQ(0, nBadReads.load());
    EXPECT_EQ(60u, TaskIds(engine.get()).size());
}

}  // namespace
