// The engine as a COM-style object: creation, identity, counts, refused queries,
// destruction and its log line.
#include "EngineTestUtil.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <thread>

using namespace enginetest;

namespace {

// Checks the engine's reference counting, its QueryInterface answers and its teardown. The counts
// returned by AddRef and Release serve as the measurement, and an EngineRef holds one reference
// itself, so the expected numbers include it. Log output goes to the fixture's capture, where
// tests look for the lines of a refused query or of the destructor. The id below belongs to no
// interface the engine answers for.
const IID kOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class EngineObjectTest : public ::testing::Test {
protected:
    void TearDown() override { ResetLoggerForTest(); }
    DebugCapture capture;
};

TEST_F(EngineObjectTest, CreateRejectsNullAndHandsOutOneReference) {
    EXPECT_EQ(E_POINTER, CZQDownloadMgr::Create(nullptr));

    void* pv = nullptr;
    ASSERT_EQ(S_OK, CZQDownloadMgr::Create(&pv));
    ASSERT_NE(nullptr, pv);
    // Create stores its result as void*, so the cast must name the interface type directly.
    auto* pEngine = static_cast<ITAVREngine*>(pv);
    EXPECT_EQ(0u, pEngine->Release()) << "the first release destroys the engine";
    EXPECT_TRUE(capture.Contains(L"[TAVRE][CZQDownloadMgr][CZQDownloadMgr::~CZQDownloadMgr]:~CZQDownloadMgr\n"));
}

TEST_F(EngineObjectTest, QueryForEngineGivesSamePointerAndCounts) {
    EngineRef engine;
    void* pv = nullptr;
    ASSERT_EQ(S_OK, engine->QueryInterface(IID_ITAVREngine, &pv));
    EXPECT_EQ(static_cast<void*>(engine.get()), pv);
    // One reference from EngineRef, one from the query and this one make 3. The two releases below
    // give back the last two and leave EngineRef's.
    EXPECT_EQ(3u, engine->AddRef());
    EXPECT_EQ(2u, engine->Release());
    EXPECT_EQ(1u, engine->Release());
}

TEST_F(EngineObjectTest, UnknownIsTheNonDelegatingPartWithTheSameCount) {
    EngineRef engine;
    void* pv = nullptr;
    ASSERT_EQ(S_OK, engine->QueryInterface(IID_IUnknown, &pv));
    ASSERT_NE(nullptr, pv);
    EXPECT_NE(static_cast<void*>(engine.get()), pv);
    // A host calls it through IUnknown's table (the C host does exactly that); in C++
    // the part is named by its real type, whose three slots are the same.
    auto* pUnknown = static_cast<INonDelegatingUnknown*>(pv);
    // Counts on the same counter as the engine: 1 from EngineRef, 1 from the query, 1 from here.
    EXPECT_EQ(3u, pUnknown->NonDelegatingAddRef());
    void* pvEngine = nullptr;
    ASSERT_EQ(S_OK, pUnknown->NonDelegatingQueryInterface(IID_ITAVREngine, &pvEngine));
    EXPECT_EQ(static_cast<void*>(engine.get()), pvEngine);
    // The query above raised the count to 4, so three releases return 3, 2 and 1.
    EXPECT_EQ(3u, pUnknown->NonDelegatingRelease());
    EXPECT_EQ(2u, pUnknown->NonDelegatingRelease());
    EXPECT_EQ(1u, pUnknown->NonDelegatingRelease());
}

struct RefusedQuery {
    const char* name;
    const IID* piid;
    bool bNullOut;
    HRESULT hrExpected;
    const wchar_t* pszTrace;  // null: no FAILED line
};

TEST_F(EngineObjectTest, RefusedQueriesAndTheirTraces) {
    // 0x80004002 is E_NOINTERFACE and 0x80004003 is E_POINTER. A null out pointer is traced for
    // IUnknown and the task info but not for the engine's own id.
    const RefusedQuery cases[] = {
        {"task info", &IID_ITAVRETaskInfo, false, E_NOINTERFACE, L"FAILED: 0x80004002 @ "},
        {"unknown id", &kOtherIid, false, E_NOINTERFACE, L"FAILED: 0x80004002 @ "},
        {"engine, null out", &IID_ITAVREngine, true, E_POINTER, nullptr},
        {"IUnknown, null out", &IID_IUnknown, true, E_POINTER, L"FAILED: 0x80004003 @ "},
        {"task info, null out", &IID_ITAVRETaskInfo, true, E_POINTER, L"FAILED: 0x80004003 @ "},
    };
    EngineRef engine;
    for (const RefusedQuery& c : cases) {
        SCOPED_TRACE(c.name);
        // Traces are counted per case, so those of the case before must go.
        capture.Clear();
        // A non-null marker, so that the check for null proves the refused query cleared it.
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(c.hrExpected, engine->QueryInterface(*c.piid, c.bNullOut ? nullptr : &pv));
        if (!c.bNullOut) {
            EXPECT_EQ(nullptr, pv);
        }
        size_t nFailed = capture.Count(L"FAILED: ");
        if (c.pszTrace) {
            EXPECT_EQ(1u, nFailed);
            EXPECT_TRUE(capture.Contains(c.pszTrace));
            EXPECT_TRUE(capture.Contains(L"[TAVRE][CZQDownloadMgr][CZQDownloadMgr::NonDelegatingQueryInterface]:"));
            EXPECT_TRUE(capture.Contains(L"@ CZQDownloader\\CZQDownloadMgr:"));
        } else {
            EXPECT_EQ(0u, nFailed);
        }
    }
    // Two is EngineRef's reference plus this one; a leaked reference from the loop would make it
    // higher.
    EXPECT_EQ(2u, engine->AddRef()) << "no refused query took a reference";
    engine->Release();
}

TEST_F(EngineObjectTest, ConcurrentAddRefReleaseKeepsTheCount) {
    EngineRef engine;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        vecThreads.emplace_back([&] {
            // Each thread pairs its calls and EngineRef keeps its own reference, so the count
            // cannot reach zero during the run. A lost update would show in the final numbers.
            for (int i = 0; i < 10000; ++i) {
                engine->AddRef();
                engine->Release();
            }
        });
    }
    for (auto& t : vecThreads) t.join();
    EXPECT_EQ(2u, engine->AddRef());
    EXPECT_EQ(1u, engine->Release());
}

TEST_F(EngineObjectTest, LastReleaseEndsIdleManagerThreadAndReleasesCallback) {
    TempDir dir;
    RecordingCallback cb;
    // Compared as a difference, so manager threads that already exist do not matter.
    int nBefore = CountManagerThreads();
    EngineRef engine;
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    EXPECT_EQ(2, cb.Refs());
    // The thread names itself when it begins.
    EXPECT_TRUE(WaitUntil([&] { return CountManagerThreads() == nBefore + 1; }, kWait));
    // Dropping the last reference without Uninit must stop the thread and let go of the callback
    // by itself.
    EXPECT_EQ(0u, engine.Reset());
    EXPECT_EQ(nBefore, CountManagerThreads()) << "the thread ended before the release returned";
    EXPECT_EQ(1, cb.Refs());
}

TEST_F(EngineObjectTest, EveryEngineInstallsTheLoggerAfresh) {
    // Removes any logger already installed, so the one found at the end must come from creating
    // the engine.
    ResetLoggerForTest();
    ASSERT_FALSE(GetLogger());
    EngineRef engine;
    EXPECT_TRUE(GetLogger());
}

}  // namespace
