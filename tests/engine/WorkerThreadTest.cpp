/*
 * Checks the start, join and destruction rules of ZQWorkerThread on real threads. GateWorker holds
 * its body at a gate, so a test can start it, wait until the body is entered, look at a thread
 * known to be running, then open the gate and join. What the body saw is stored before its started
 * signal, so a test reads it only after that signal. A second small worker without a join of its
 * own shows what the base destructor does, and the last test reads the log lines of one whole
 * worker life.
 */
#include "Utils/WorkerThread.h"

#include "EngineTestUtil.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// A worker whose body runs until released, recording what it saw.
class GateWorker : public ZQWorkerThread {
public:
    // The body uses members of this class, so join before they go.
    ~GateWorker() override {
        // The body waits at the gate with no time limit, so joining first would hang for good when
        // a test ends early with the gate shut.
        Open();
        JoinThread();
    }

    uint32_t ThreadProc() override {
        char sz[32] = {};
        pthread_getname_np(pthread_self(), sz, sizeof(sz));
        m_strSeenName = sz;
        m_bSawSelf = IsWorkerThread();
        ++m_nRuns;
        // Setting the promise publishes the plain fields written above to the thread that waits on
        // it. A promise can be set once, so one object can run its body only once.
        m_started.set_value();
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before sleeping, so a gate opened before the start is not
        // missed.
        m_cv.wait(lock, [this] { return m_bOpen; });
        m_bDone = true;
        return 42;
    }

    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    // A promise gives out its future once, so call this once per worker. A failed assertion here
    // leaves only this helper, not the calling test.
    void WaitStarted() { ASSERT_EQ(std::future_status::ready, m_started.get_future().wait_for(std::chrono::seconds(10))); }

    using ZQWorkerThread::IsWorkerThread;
    using ZQWorkerThread::JoinThread;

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
    // m_bDone is set inside the body, just before it returns, so the test can see the body through
    // without joining.
    for (int i = 0; i < 1000 && !worker.m_bDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(worker.m_bDone);
    EXPECT_EQ(0, worker.StartThread()) << "the ended thread's handle is still held";
    EXPECT_TRUE(worker.JoinThread());
    EXPECT_FALSE(worker.JoinThread()) << "exactly one party takes the thread";
}

TEST(ZQWorkerThread, ConcurrentStartsCreateOneThread) {
    GateWorker worker;
    std::atomic<int> nStarted{0};
    std::vector<std::thread> vecThreads;
    // StartThread gives 1 to the caller that created the thread and 0 to the others, so the sum
    // counts threads: 1 + 7 x 0 = 1.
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
    struct SlowWorker : ZQWorkerThread {
        uint32_t ThreadProc() override {
            g_bSlowStarted = true;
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
        // SlowWorker has no destructor of its own, so the wait checked after this scope is the
        // base class's.
        SlowWorker worker;
        ASSERT_EQ(1, worker.StartThread());
        for (int i = 0; i < 10000 && !g_bSlowStarted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(g_bSlowStarted);
    }
    EXPECT_TRUE(g_bSlowEnded) << "destruction waits for the thread";

    auto start = std::chrono::steady_clock::now();
    { GateWorker never; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ZQWorkerThread, ApartmentBracketLogsNothingHere) {
    DebugCapture capture;
    InitLogger(L".*");
    {
        // The inner scope ends the worker before the lines are read, so its destructor's output is
        // checked too.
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

}  // namespace
