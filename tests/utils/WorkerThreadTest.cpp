/*
 * Runs real threads through ZQWorkerThread to check starting, joining, destruction and the log
 * lines around the body. GateWorker holds its body at a gate, so a test decides whether the thread
 * is still running or may finish. The usual order is StartThread, WaitStarted, Open, JoinThread;
 * opening the gate first lets the body run straight through. What the body records in plain fields
 * may be read only after WaitStarted.
 */
#include "Utils/WorkerThread.h"

#include "support/TestServices.h"
#include "support/TestWait.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The calling thread's name as debuggers see it.
std::string CurrentThreadName() {
#ifdef _WIN32
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older Windows versions lack this function, and importing it
    // directly would keep the test program from loading there.
    const auto pfn = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR psz = nullptr;
    if (!pfn || FAILED(pfn(GetCurrentThread(), &psz)) || !psz) return std::string();
    std::string strName;
    // Narrowing each unit by a cast is exact only for ASCII names, such as the one expected here.
    for (const wchar_t* p = psz; *p; ++p) strName += static_cast<char>(*p);
    LocalFree(psz);
    return strName;
#else
    // Linux limits a thread name to 15 characters plus the terminator, so it fits. The zeroed
    // buffer reads as an empty name if the call fails.
    char sz[32] = {};
    pthread_getname_np(pthread_self(), sz, sizeof(sz));
    return sz;
#endif
}

// A worker whose body runs until released, recording what it saw.
class GateWorker : public ZQWorkerThread {
public:
    // The body uses members of this class, so join before they go.
    ~GateWorker() override {
        // Opening must come first: a body still waiting at the gate would never return, and the
        // join would hang.
        Open();
        JoinThread();
    }

    // The plain fields are written before set_value, which makes them visible to a thread that has
    // waited on the future. A promise can be fulfilled only once, so each GateWorker is good for
    // one run.
    uint32_t ThreadProc() override {
        m_strSeenName = CurrentThreadName();
        m_bSawSelf = IsWorkerThread();
        ++m_nRuns;
        m_started.set_value();
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate lets an already open gate pass at once and ignores spurious wakeups.
        m_cv.wait(lock, [this] { return m_bOpen; });
        m_bDone = true;
        return 42;
    }

    void Open() {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // body's check and its sleep, where it would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    // Call this at most once per worker, since get_future throws the second time. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void WaitStarted() { ASSERT_EQ(std::future_status::ready, m_started.get_future().wait_for(std::chrono::seconds(10))); }

    using ZQWorkerThread::IsWorkerThread;
    using ZQWorkerThread::JoinThread;

    // Atomic because tests read these two without the mutex, possibly while the thread is still
    // running.
    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bDone{false};
    std::string m_strSeenName;
    bool m_bSawSelf = false;

private:
    std::promise<void> m_started;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

TEST(ZQWorkerThread, StartsOnceNamesThreadAndRunsBody) {
    GateWorker worker;
    EXPECT_EQ(1, worker.StartThread());
    worker.WaitStarted();
    EXPECT_EQ(0, worker.StartThread()) << "a running thread is not started again";
    EXPECT_EQ("TAVREManager", worker.m_strSeenName);
    EXPECT_TRUE(worker.m_bSawSelf);
    EXPECT_FALSE(worker.IsWorkerThread());
    worker.Open();
    EXPECT_TRUE(worker.JoinThread());
    EXPECT_EQ(1, worker.m_nRuns.load());
}

TEST(ZQWorkerThread, EndedButNotTakenThreadBlocksRestartUntilJoined) {
    GateWorker worker;
    worker.Open();
    ASSERT_EQ(1, worker.StartThread());
    worker.WaitStarted();
    // The flag is set just before the body returns, so the thread may still be winding down; the
    // restart below must be refused in either case.
    ASSERT_TRUE(WaitUntil([&] { return worker.m_bDone.load(); }));
    EXPECT_EQ(0, worker.StartThread()) << "the ended thread's handle is still held";
    EXPECT_TRUE(worker.JoinThread());
    EXPECT_FALSE(worker.JoinThread()) << "exactly one party takes the thread";
}

TEST(ZQWorkerThread, ConcurrentStartsCreateOneThread) {
    GateWorker worker;
    std::atomic<int> nStarted{0};
    std::vector<std::thread> vecThreads;
    // StartThread returns 1 or 0, so the sum counts the successful starts. The gate stays closed
    // until all eight callers are joined, so the winner's body cannot finish during the race.
    for (int i = 0; i < 8; ++i) vecThreads.emplace_back([&] { nStarted += worker.StartThread(); });
    for (auto& t : vecThreads) t.join();
    EXPECT_EQ(1, nStarted.load());
    worker.WaitStarted();
    worker.Open();
    worker.JoinThread();
    EXPECT_EQ(1, worker.m_nRuns.load());
}

// The body below touches only these, so the object may go while it runs.
std::atomic<bool> g_bSlowStarted{false};
std::atomic<bool> g_bSlowEnded{false};

TEST(ZQWorkerThread, DestructorJoinsRunningThreadAndSkipsNeverStarted) {
    // Unlike GateWorker it has no joining destructor of its own, which leaves the wait to the base
    // class.
    struct SlowWorker : ZQWorkerThread {
        uint32_t ThreadProc() override {
            g_bSlowStarted = true;
            // Long enough that destruction normally begins while the body is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            g_bSlowEnded = true;
            return 0;
        }
    };
    // Fresh for every run: a flag left from an earlier repetition would let the worker
    // go before its thread entered the body.
    g_bSlowStarted = false;
    g_bSlowEnded = false;
    {
        SlowWorker worker;
        ASSERT_EQ(1, worker.StartThread());
        // ThreadProc is virtual: once destruction reaches the base class, a call would no longer
        // find this override, so the body must have been entered first.
        ASSERT_TRUE(WaitUntil([] { return g_bSlowStarted.load(); }));
    }
    EXPECT_TRUE(g_bSlowEnded) << "destruction waits for the thread";

    // With no thread to wait for, destruction should be immediate; two seconds leaves room for a
    // slow machine.
    auto start = std::chrono::steady_clock::now();
    { GateWorker never; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ZQWorkerThread, ApartmentBracketLogsNothingHere) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has apartments: WindowsApartment.ProcessWithoutOle32LogsItsAbsence covers the bracket";
#endif
    DebugCapture capture;
    InitLogger(L".*");
    {
        GateWorker worker;
        worker.Open();
        ASSERT_EQ(1, worker.StartThread());
        worker.WaitStarted();
        worker.JoinThread();
    }
    for (const std::wstring& strLine : capture.Lines()) {
        // Lines from other sources are tolerated; only those mentioning WorkerThread fail the
        // test.
        EXPECT_EQ(std::wstring::npos, strLine.find(L"WorkerThread")) << "unexpected line";
    }
    ResetLoggerForTest();
}

#ifdef _WIN32
// A process that has not loaded ole32.dll gets no apartment: the thread says so and runs
// its body all the same, without CoUninitialize.
TEST(WindowsApartment, ProcessWithoutOle32LogsItsAbsence) {
    // Loaded modules belong to the whole process. The next test loads ole32.dll and keeps it, so
    // running that one first in the same process makes this one skip.
    if (GetModuleHandleW(L"ole32.dll")) GTEST_SKIP() << "ole32.dll is loaded in this process";
    DebugCapture capture;
    InitLogger(L".*");
    {
        GateWorker worker;
        worker.Open();
        ASSERT_EQ(1, worker.StartThread());
        worker.WaitStarted();
        // Joining before the log is examined ensures that the thread has written everything it
        // will write.
        worker.JoinThread();
    }
    EXPECT_TRUE(capture.Contains(L"couldn't locate ole32.dll"));
    EXPECT_TRUE(capture.Contains(L"CoInitializeEx failed."));
    ResetLoggerForTest();
}

// With ole32.dll loaded the thread enters the multithreaded apartment and logs nothing.
TEST(WindowsApartment, LoadedOle32GivesTheThreadAnApartment) {
    // The handle is not released, so the library stays loaded while the worker starts and ends.
    HMODULE hOle = LoadLibraryW(L"ole32.dll");
    ASSERT_NE(nullptr, hOle);
    DebugCapture capture;
    InitLogger(L".*");
    {
        GateWorker worker;
        worker.Open();
        ASSERT_EQ(1, worker.StartThread());
        worker.WaitStarted();
        worker.JoinThread();
    }
    for (const std::wstring& strLine : capture.Lines()) {
        EXPECT_EQ(std::wstring::npos, strLine.find(L"WorkerThread")) << "unexpected line";
    }
    ResetLoggerForTest();
}
#endif

}  // namespace
