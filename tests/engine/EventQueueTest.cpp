// Notifications queued for the host's event loop (OPT_EVENT_QUEUE): nothing is called on
// the engine's threads, the descriptor says when to drain, and the drain delivers every
// event, in order, on the draining thread.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <numeric>
#include <thread>

using namespace enginetest;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// True when the descriptor (an event handle on Windows) is readable within the time.
bool Readable(intptr_t handle, int nMilliseconds) {
#ifdef _WIN32
    return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(nMilliseconds)) == WAIT_OBJECT_0;
#else
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    return poll(&p, 1, nMilliseconds) == 1 && (p.revents & POLLIN) != 0;
#endif
}

bool Finished(const Notification& n, uint32_t id) {
    return n.nEvent == EVT_STATUS_CHANGED && n.nParam1 == id && n.nParam2 >= TASK_STATUS_COMPLETE;
}

class EventQueueTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void TearDown() override { ResetLoggerForTest(); }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
};

// A host loop on its own thread: waits on the descriptor, drains, and meanwhile nothing is
// ever called on an engine thread. Every written byte is counted once; the descriptor is
// quiet once the queue is empty.
TEST_P(EventQueueTest, DrainDeliversEveryEventOnTheLoopThreadOnly) {
    constexpr uint64_t kSize = 9u * 1024 * 1024 + 321;
    const uint32_t nMode = GetParam();
    server.AddFile("/q.bin", kSize, 4);
    RecordingCallback cb;
    const int nTestThread = CurrentThreadKernelId();
    cb.hook = [nTestThread](const Notification& n) {
        EXPECT_EQ(nTestThread, n.nThread) << "event " << Describe(n) << " came on another thread";
    };
    {
        EngineRef engine;
        ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_QUEUE, nMode));
        intptr_t handle = -1;
        ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_HANDLE, reinterpret_cast<uintptr_t>(&handle)));
        ASSERT_NE(-1, handle);
        EXPECT_FALSE(Readable(handle, 0)) << "nothing queued yet";
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
        uint32_t id = 0;
        ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url("/q.bin")).c_str(), L"", L"q.bin", &id));
        ASSERT_TRUE(Readable(handle, static_cast<int>(kWait.count()))) << "the add's outcome wakes the loop";
        EXPECT_TRUE(cb.Events().empty()) << "queued, not called";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool bStarted = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Readable(handle, 200)) {
                EXPECT_TRUE(SUCCEEDED(engine->SetOption(OPT_DRAIN_EVENTS, 0)));  // S_FALSE: more came meanwhile
            }
            if (!bStarted && cb.WaitForTask(EVT_TASK_READY, id, nullptr, std::chrono::milliseconds(0))) {
                ASSERT_EQ(S_OK, engine->StartTask(id));
                bStarted = true;
            }
            if (cb.WaitFor([id](const Notification& n) { return Finished(n, id); }, nullptr,
                           std::chrono::milliseconds(0)))
                break;
        }
        Notification done;
        ASSERT_TRUE(cb.WaitFor([id](const Notification& n) { return Finished(n, id); }, &done,
                               std::chrono::milliseconds(0)));
        EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
        EXPECT_FALSE(Readable(handle, 0)) << "drained to the end, the descriptor is quiet";

        int64_t nBytes = 0;
        for (const Notification& n : cb.EventsOf(EVT_PROGRESS)) nBytes += n.nParam2;
        EXPECT_EQ(static_cast<int64_t>(kSize), nBytes) << "every byte written was reported once";
        EXPECT_EQ(ReadFileBytes(dir.path() + "/q.bin"), ContentBytes(4, 0, kSize));
        // The order of one task's events is the order they were sent in.
        std::vector<uint32_t> order;
        for (const Notification& n : cb.Events())
            if (n.nEvent != EVT_PROGRESS && n.nParam1 == id) order.push_back(n.nEvent);
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(EVT_TASK_READY, order.front());
        EXPECT_EQ(EVT_START_RESULT, order[1]);
        EXPECT_EQ(EVT_STATUS_CHANGED, order.back());
    }
    EXPECT_EQ(1, cb.Refs()) << "the engine and its queue let go of the callback";
}

// Left to pile up, the events wait; the merged mode keeps one progress event per run of
// them, and the bytes still add up.
TEST_P(EventQueueTest, UndrainedEventsWaitAndProgressMergesOnlyWhenAsked) {
    constexpr uint64_t kSize = 5u * 1024 * 1024 + 17;
    constexpr uint32_t kNoTask = 0xFFFFFFFFu;
    const uint32_t nMode = GetParam();
    server.AddFile("/m.bin", kSize, 6);
    RecordingCallback cb;
    EngineRef engine;
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_QUEUE, nMode));
    intptr_t handle = -1;
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_HANDLE, reinterpret_cast<uintptr_t>(&handle)));
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url("/m.bin")).c_str(), Wide(ContentMd5(6, kSize)).c_str(), L"m.bin",
                                    &id));
    // The task is in the table before its ready event goes out: start it without one.
    ASSERT_TRUE(WaitUntil([&] { return TaskIds(engine.get()).size() == 1; }, kWait));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(WaitUntil([&] { return TaskUInt32(engine.get(), id, PROP_STATUS) == TASK_STATUS_COMPLETE; },
                          std::chrono::seconds(60)));
    ASSERT_EQ(S_OK, engine->StartTask(kNoTask));  // its answer comes after everything else
    EXPECT_TRUE(cb.Events().empty());

    ASSERT_TRUE(Readable(handle, 0));
    EXPECT_EQ(S_FALSE, engine->SetOption(OPT_DRAIN_EVENTS, 1)) << "one delivered, more wait";
    EXPECT_EQ(1u, cb.Events().size());
    ASSERT_TRUE(WaitUntil([&] {
        if (Readable(handle, 50)) engine->SetOption(OPT_DRAIN_EVENTS, 3);
        return cb.WaitForTask(EVT_START_RESULT, kNoTask, nullptr, std::chrono::milliseconds(0));
    }, kWait));

    int64_t nBytes = 0;
    size_t nProgress = 0, nOthers = 0;
    int64_t nLastHashed = 0;
    for (const Notification& n : cb.Events()) {
        if (n.nEvent == EVT_PROGRESS) {
            nBytes += n.nParam2;
            ++nProgress;
        } else if (n.nEvent == EVT_MD5_PROGRESS) {
            nLastHashed = n.nParam2;
        } else {
            ++nOthers;
        }
    }
    EXPECT_EQ(static_cast<int64_t>(kSize), nBytes);
    EXPECT_GE(nLastHashed, static_cast<int64_t>(kSize * 99 / 100)) << "the check's latest count is there";
    EXPECT_TRUE(cb.WaitForTask(EVT_MD5_END, id, nullptr, std::chrono::milliseconds(0)));
    if (nMode == EVENT_QUEUE_MERGED) {
        EXPECT_LE(nProgress, nOthers + 1) << "one progress event per run between other events";
        EXPECT_LE(cb.EventsOf(EVT_MD5_PROGRESS).size(), nOthers + 1);
    } else {
        EXPECT_GE(nProgress, kSize / (128 * 1024)) << "each write of at most 128 KiB has its own event";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EventQueueTest, ::testing::Values(EVENT_QUEUE_ALL, EVENT_QUEUE_MERGED),
                         [](const ::testing::TestParamInfo<uint32_t>& mode) {
                             return mode.param == EVENT_QUEUE_ALL ? std::string("All") : std::string("Merged");
                         });

}  // namespace

namespace {

// The option's edges: values, a drain from inside a delivery, a change after Init, texts
// that outlive their call, and what an Uninit or a release leaves.
TEST(EventQueueOptions, ValuesNestingSwitchingAndLeftovers) {
    TestServices services;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_EVENT_QUEUE, 3));
    EXPECT_EQ(E_POINTER, engine->SetOption(OPT_EVENT_HANDLE, 0));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_DRAIN_EVENTS, 0)) << "nothing to drain";
    intptr_t handle = -1;
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_HANDLE, reinterpret_cast<uintptr_t>(&handle)));

    // Off by default: called at once, on the manager thread.
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    Fence(engine.get(), cb);
    EXPECT_FALSE(Readable(handle, 0));
    cb.Clear();

    // Switched on after Init; a drain from inside a delivered event is refused.
    HRESULT hrNested = S_OK;
    cb.hook = [&](const Notification&) { hrNested = engine->SetOption(OPT_DRAIN_EVENTS, 0); };
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_QUEUE, EVENT_QUEUE_ALL));
    ASSERT_EQ(S_OK, engine->StopAllTasks(true));
    ASSERT_TRUE(Readable(handle, static_cast<int>(kWait.count())));
    EXPECT_TRUE(cb.Events().empty());
    EXPECT_EQ(S_OK, engine->SetOption(OPT_DRAIN_EVENTS, 0));
    EXPECT_EQ(E_UNEXPECTED, hrNested);
    cb.hook = nullptr;
    Notification list;
    ASSERT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, &list, std::chrono::milliseconds(0)));
    EXPECT_EQ("null\n", list.strText) << "the list's text was copied while it was valid";

    // Off again: what waits stays for a drain, new events are called at once.
    ASSERT_EQ(S_OK, engine->StartTask(7));
    ASSERT_TRUE(Readable(handle, static_cast<int>(kWait.count())));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_QUEUE, EVENT_QUEUE_OFF));
    ASSERT_EQ(S_OK, engine->StartTask(8));
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, 8));
    EXPECT_FALSE(cb.WaitForTask(EVT_START_RESULT, 7, nullptr, std::chrono::milliseconds(0)));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_DRAIN_EVENTS, 0));
    EXPECT_TRUE(cb.WaitForTask(EVT_START_RESULT, 7, nullptr, std::chrono::milliseconds(0)));

    // Events queued before Uninit can still be drained after it; a release drops them.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_EVENT_QUEUE, EVENT_QUEUE_ALL));
    ASSERT_EQ(S_OK, engine->StartTask(9));
    ASSERT_TRUE(Readable(handle, static_cast<int>(kWait.count())));
    ASSERT_EQ(S_OK, engine->Uninit());
    EXPECT_TRUE(Readable(handle, 0));
    EXPECT_GT(cb.Refs(), 1) << "the waiting event holds the callback";
    EXPECT_EQ(S_OK, engine->SetOption(OPT_DRAIN_EVENTS, 0));
    EXPECT_TRUE(cb.WaitForTask(EVT_START_RESULT, 9, nullptr, std::chrono::milliseconds(0)));
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(S_OK, engine->StartTask(10));
    ASSERT_TRUE(Readable(handle, static_cast<int>(kWait.count())));
    engine.Reset();
    EXPECT_FALSE(Readable(handle, 0));
    EXPECT_EQ(1, cb.Refs());
    ResetLoggerForTest();
}

}  // namespace
