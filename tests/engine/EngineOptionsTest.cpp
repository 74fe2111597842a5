// The engine options that change how tasks share the engine: adds side by side (a
// failing URL holds up only its own task), a connection limit per download (two
// downloads from one server each get their parts) and one rate limit for all tasks.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kPromptly{1};
constexpr const wchar_t* kUnreachable = L"http://127.0.0.1:1/nothing.bin";  // nothing listens there

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool IsAddEnd(const Notification& n, uint32_t id) {
    return n.nParam1 == id && (n.nEvent == EVT_TASK_READY || n.nEvent == EVT_STATUS_CHANGED);
}

// Index of the first notification of the task that satisfies pred, or -1.
int IndexOf(const std::vector<Notification>& events, const std::function<bool(const Notification&)>& pred) {
    for (size_t i = 0; i < events.size(); ++i)
        if (pred(events[i])) return static_cast<int>(i);
    return -1;
}

class EngineOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) server.AddFile(Path(i), kSmall, static_cast<uint32_t>(i + 1));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }
    static std::string Path(int i) { return "/f/file" + std::to_string(i) + ".bin"; }
    std::wstring Url(int i) const { return Wide(server.Url(Path(i))); }
    uint32_t Add(const std::wstring& strUrl, const std::wstring& strName = L"") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(strUrl.c_str(), L"", strName.c_str(), &id));
        return id;
    }

    static constexpr uint64_t kSmall = 64 * 1024;
    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// ---------------------------------------------------------------------------------------
// Ten adds where the first one's server refuses every connection: side by side, the nine
// others are ready while the first still waits to retry; one at a time (the default),
// they wait for all of its seven attempts.

TEST_F(EngineOptionsTest, AnUnreachableFirstAddHoldsUpTheOthersOnlyOneAtATime) {
    struct Case {
        const char* name;
        uintptr_t nParallel;
        uint32_t nMicrosPerMilli;  // the first add's back-off in all: about 72 s scaled by this
    };
    const Case cases[] = {{"side by side", 8, 100}, {"one at a time", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.sleepMicrosPerMilli = c.nMicrosPerMilli;
        const size_t nSleeps = services.Sleeps().size();
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_PARALLEL_ADDS, c.nParallel));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        std::vector<uint32_t> ids;
        uint32_t id = 0;
        ASSERT_EQ(S_OK, e->AddTask(kUnreachable, L"", L"", &id));
        ids.push_back(id);
        for (int i = 1; i < 10; ++i) {
            ASSERT_EQ(S_OK, e->AddTask(Url(i).c_str(), L"", L"", &id));
            ids.push_back(id);
        }
        for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(rec.WaitForTask(EVT_TASK_READY, ids[i]));
        const std::vector<Notification> events = rec.Events();
        const int nFirstEnd = IndexOf(events, [&](const Notification& n) { return IsAddEnd(n, ids[0]); });
        if (c.nParallel != 0) {
            EXPECT_EQ(-1, nFirstEnd) << "the nine were ready while the first still retried";
            EXPECT_GE(services.Sleeps().size(), nSleeps + 1);
            const auto commanded = Clock::now();
            EXPECT_EQ(S_OK, e->Uninit());
            EXPECT_LT(Clock::now() - commanded, kPromptly) << "Uninit ends the retrying add at once";
        } else {
            ASSERT_TRUE(rec.WaitForTask(EVT_STATUS_CHANGED, ids[0]));
            const int nSecondReady =
                IndexOf(rec.Events(), [&](const Notification& n) { return IsAddEnd(n, ids[1]); });
            EXPECT_LT(IndexOf(rec.Events(), [&](const Notification& n) { return IsAddEnd(n, ids[0]); }),
                      nSecondReady);
            EXPECT_EQ(nSleeps + 6, services.Sleeps().size()) << "all seven attempts ran first";
        }
        e.Reset();
        services.sleepMicrosPerMilli = 0;
    }
}

// Commands for a task whose add still runs take effect after that add, and each task's
// notifications keep the order they have one at a time. Task 0 never gets through; task 1
// gets through at its second attempt (both probes of the first are refused), so its start
// is posted during its add.
TEST_F(EngineOptionsTest, CommandsForATaskWhoseAddRunsComeAfterItInOrder) {
    services.sleepMicrosPerMilli = 100;  // task 1 retries after about 0.2 s; task 0 retries for 7 s
    server.PushFault(Path(1), Fault::MakeStatus(503));
    server.PushFault(Path(1), Fault::MakeStatus(503));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PARALLEL_ADDS, 4));
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    const uint32_t id0 = Add(kUnreachable);
    const uint32_t id1 = Add(Url(1));
    ASSERT_EQ(S_OK, engine->StartTask(id0));
    ASSERT_EQ(S_OK, engine->StartTask(id1));

    auto ofTask = [](const std::vector<Notification>& all, uint32_t id) {
        std::vector<Notification> v;
        for (const Notification& n : all) {
            const bool bManager = n.nEvent == EVT_TASK_READY || n.nEvent == EVT_START_RESULT ||
                                  n.nEvent == EVT_PAUSE_RESULT || n.nEvent == EVT_STATUS_CHANGED;
            if (bManager && n.nParam1 == id) v.push_back(n);
        }
        return v;
    };
    ASSERT_TRUE(cb.WaitFor([&](const Notification& n) {
        return n.nEvent == EVT_STATUS_CHANGED && n.nParam1 == id1 && n.nParam2 == TASK_STATUS_COMPLETE;
    }));
    // The small file may be complete before the manager thread reports the start.
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id1));
    std::vector<Notification> v1 = ofTask(cb.Events(), id1);
    ASSERT_EQ(3u, v1.size());
    EXPECT_EQ(EVT_TASK_READY, v1[0].nEvent) << Describe(v1[0]);
    const size_t nStart = v1[1].nEvent == EVT_START_RESULT ? 1 : 2;
    EXPECT_EQ(EVT_START_RESULT, v1[nStart].nEvent) << Describe(v1[nStart]);
    EXPECT_EQ(S_OK, v1[nStart].hr) << "the start found the task in the table";
    EXPECT_EQ(EVT_STATUS_CHANGED, v1[3 - nStart].nEvent) << Describe(v1[3 - nStart]);
    EXPECT_GE(services.Sleeps().size(), 2u) << "task 1 waited to retry";
    EXPECT_TRUE(ofTask(cb.Events(), id0).empty()) << "task 0 still retries and held up nothing";

    // Task 0's start waits for its add; a pause ends that add's wait at once and comes after it.
    const auto commanded = Clock::now();
    ASSERT_EQ(S_OK, engine->PauseTask(id0));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id0, nullptr, kPromptly));
    EXPECT_LT(Clock::now() - commanded, kPromptly);
    std::vector<Notification> v0 = ofTask(cb.Events(), id0);
    ASSERT_EQ(3u, v0.size());
    EXPECT_EQ(EVT_TASK_READY, v0[0].nEvent) << Describe(v0[0]) << ": the pause let the task in";
    EXPECT_EQ(S_OK, v0[0].hr);
    EXPECT_EQ(EVT_START_RESULT, v0[1].nEvent) << Describe(v0[1]);
    EXPECT_TRUE(FAILED(v0[1].hr)) << "the start probed the unreachable server again";
    EXPECT_EQ(EVT_PAUSE_RESULT, v0[2].nEvent) << Describe(v0[2]);
    EXPECT_EQ(S_OK, v0[2].hr);
}

// Every command that ends an add's waits one at a time ends them side by side too, at once.
TEST_F(EngineOptionsTest, StopsEndRunningAddsAtOnce) {
    enum class Command { Uninit, StopAll, PauseAll, Pause, Remove };
    const std::pair<const char*, Command> cases[] = {{"uninit", Command::Uninit},
                                                     {"stop all", Command::StopAll},
                                                     {"pause all", Command::PauseAll},
                                                     {"pause", Command::Pause},
                                                     {"remove", Command::Remove}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        services.sleepMicrosPerMilli = 1000;  // real waits of seconds
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_PARALLEL_ADDS, 8));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        std::vector<uint32_t> ids(3);
        for (uint32_t& id : ids) ASSERT_EQ(S_OK, e->AddTask(kUnreachable, L"", L"", &id));
        ASSERT_TRUE(WaitUntil([&] { return services.Sleeps().size() >= ids.size(); })) << "every add waits";

        const auto commanded = Clock::now();
        const bool bAll = c.second != Command::Pause && c.second != Command::Remove;
        switch (c.second) {
            case Command::Uninit: EXPECT_EQ(S_OK, e->Uninit()); break;
            case Command::StopAll:
                ASSERT_EQ(S_OK, e->StopAllTasks(true));
                EXPECT_TRUE(rec.WaitForEvent(EVT_STOP_ALL_RESULT, nullptr, kPromptly));
                break;
            case Command::PauseAll: ASSERT_EQ(S_OK, e->PauseAllTasks()); break;
            case Command::Pause:
                ASSERT_EQ(S_OK, e->PauseTask(ids[0]));
                EXPECT_TRUE(rec.WaitForTask(EVT_PAUSE_RESULT, ids[0], nullptr, kPromptly));
                break;
            case Command::Remove:
                ASSERT_EQ(S_OK, e->RemoveTask(ids[0]));
                EXPECT_TRUE(rec.WaitForTask(EVT_REMOVE_RESULT, ids[0], nullptr, kPromptly));
                break;
        }
        const size_t nEnded = bAll ? ids.size() : 1;
        // Only a removal or Uninit loses an add; after a pause or stop the task is in, paused.
        const bool bKept = c.second != Command::Uninit && c.second != Command::Remove;
        for (size_t i = 0; i < nEnded; ++i) {
            Notification n;
            ASSERT_TRUE(rec.WaitForTask(bKept ? EVT_TASK_READY : EVT_STATUS_CHANGED, ids[i], &n, kPromptly));
            EXPECT_EQ(bKept ? S_OK : E_ABORT, n.hr);
        }
        EXPECT_LT(Clock::now() - commanded, kPromptly);
        if (!bAll) {
            EXPECT_FALSE(rec.WaitForTask(EVT_STATUS_CHANGED, ids[1], nullptr, std::chrono::milliseconds(200)))
                << "another task's add goes on";
            EXPECT_FALSE(rec.WaitForTask(EVT_TASK_READY, ids[1], nullptr, std::chrono::milliseconds(0)));
        }
        const auto released = Clock::now();
        e.Reset();
        EXPECT_LT(Clock::now() - released, kPromptly);
        services.sleepMicrosPerMilli = 0;
    }
}

TEST_F(EngineOptionsTest, OptionValuesOutOfRangeAreRefused) {
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_PARALLEL_ADDS, 65));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_PARALLEL_ADDS, 64));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_PARALLEL_ADDS, 0));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_CONNECTIONS_PER_DOWNLOAD, 1));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_RATE_LIMIT, 0));
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(143, 0));
}

// Windows' names are an option on Linux and the only way on Windows, where a CA file
// cannot be honoured and is refused rather than ignored.
TEST_F(EngineOptionsTest, WindowsNamesAndCaFileByPlatform) {
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_WINDOWS_NAMES, 2));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_WINDOWS_NAMES, 1));
    const std::wstring strCa = L"ca.pem";
    const std::wstring strNone;
    EXPECT_EQ(S_OK, engine->SetOption(OPT_CA_FILE, reinterpret_cast<uintptr_t>(strNone.c_str())));
#ifdef _WIN32
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_WINDOWS_NAMES, 0));
    EXPECT_EQ(E_NOTIMPL, engine->SetOption(OPT_CA_FILE, reinterpret_cast<uintptr_t>(strCa.c_str())));
#else
    EXPECT_EQ(S_OK, engine->SetOption(OPT_WINDOWS_NAMES, 0));
    EXPECT_EQ(S_OK, engine->SetOption(OPT_CA_FILE, reinterpret_cast<uintptr_t>(strCa.c_str())));
#endif
}

// ---------------------------------------------------------------------------------------
// Two downloads from one server, four parts each, every response slow enough that all
// requests a part makes are still open when they are counted.

TEST_F(EngineOptionsTest, TwoDownloadsFromOneServerEachGetTheirParts) {
    constexpr uint64_t kBig = 16 * 1024 * 1024;  // four 4 MiB blocks
    const std::string paths[] = {"/big/a.bin", "/big/b.bin"};
    for (const std::string& p : paths) {
        server.AddFile(p, kBig, 7);
        server.SetStandingFault(p, Fault::Make(Fault::RateLimit, 64 * 1024));
    }
    auto partRequests = [&](const std::string& p) {
        size_t n = 0;
        for (const RequestRecord& r : server.Requests()) n += r.target == p;
        return n;
    };
    for (bool bPerDownload : {true, false}) {
        SCOPED_TRACE(bPerDownload ? "a limit per download" : "one limit per server (default)");
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_PART_COUNT, 4));
        ASSERT_EQ(S_OK, e->SetOption(OPT_CONNECTIONS_PER_DOWNLOAD, bPerDownload ? 1 : 0));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        std::vector<uint32_t> ids;
        for (const std::string& p : paths) {
            uint32_t id = 0;
            ASSERT_EQ(S_OK, e->AddTask(Wide(server.Url(p)).c_str(), L"", L"", &id));
            ASSERT_TRUE(rec.WaitForTask(EVT_TASK_READY, id));
            ids.push_back(id);
        }
        server.ClearRequests();  // the probes are done
        for (uint32_t id : ids) ASSERT_EQ(S_OK, e->StartTask(id));
        if (bPerDownload) {
            EXPECT_TRUE(WaitUntil([&] { return partRequests(paths[0]) >= 4 && partRequests(paths[1]) >= 4; }))
                << partRequests(paths[0]) << " and " << partRequests(paths[1]);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            // The later download's parts + 1, for both together.
            EXPECT_LE(partRequests(paths[0]) + partRequests(paths[1]), 5u);
        }
        e.Reset();
        server.ClearRequests();
    }
}

// ---------------------------------------------------------------------------------------
// One rate for all tasks together: downloads take at least about as long as the rate
// allows (a generous lower bound; speed is the benchmarks' business), and a stop during a
// limit wait ends at once.

TEST_F(EngineOptionsTest, TheRateLimitHoldsForAllTasksTogether) {
    constexpr uint64_t kRate = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        int nTasks;
        uint64_t nSize;
    };
    const Case cases[] = {{"one task, three parts", 1, 12 * 1024 * 1024}, {"three tasks", 3, 2 * 1024 * 1024}};
    int nFile = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_PART_COUNT, 10));
        ASSERT_EQ(S_OK, e->SetOption(OPT_RATE_LIMIT, kRate));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        std::vector<uint32_t> ids;
        for (int i = 0; i < c.nTasks; ++i, ++nFile) {
            const std::string p = "/rate/" + std::to_string(nFile) + ".bin";
            server.AddFile(p, c.nSize, static_cast<uint32_t>(nFile + 11));
            uint32_t id = 0;
            ASSERT_EQ(S_OK, e->AddTask(Wide(server.Url(p)).c_str(), Wide(ContentMd5(static_cast<uint32_t>(nFile + 11), c.nSize)).c_str(),
                                       L"", &id));
            ASSERT_TRUE(rec.WaitForTask(EVT_TASK_READY, id));
            ids.push_back(id);
        }
        const auto started = Clock::now();
        for (uint32_t id : ids) ASSERT_EQ(S_OK, e->StartTask(id));
        for (uint32_t id : ids) {
            Notification n;
            ASSERT_TRUE(rec.WaitFor(
                [id](const Notification& x) {
                    return x.nEvent == EVT_STATUS_CHANGED && x.nParam1 == id && x.nParam2 >= TASK_STATUS_COMPLETE;
                },
                &n, std::chrono::seconds(30)));
            EXPECT_EQ(TASK_STATUS_COMPLETE, n.nParam2) << Describe(n);
        }
        const double dSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double dBound = static_cast<double>(c.nSize) * c.nTasks / static_cast<double>(kRate);
        EXPECT_GE(dSeconds, 0.7 * dBound) << "faster than the limit allows";
    }
}

TEST_F(EngineOptionsTest, APauseDuringARateLimitWaitEndsAtOnce) {
    server.AddFile("/rate/slow.bin", 8 * 1024 * 1024, 5);
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 4));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_RATE_LIMIT, 4 * 1024));  // each read of a part waits seconds
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    const uint32_t id = Add(Wide(server.Url("/rate/slow.bin")));
    ASSERT_TRUE(cb.WaitForTask(EVT_TASK_READY, id));
    server.ClearRequests();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 2; })) << "both parts read";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto commanded = Clock::now();
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id, nullptr, kPromptly));
    EXPECT_LT(Clock::now() - commanded, kPromptly);
    // Lifting the limit lets the resumed task finish.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_RATE_LIMIT, 0));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    EXPECT_TRUE(cb.WaitFor([id](const Notification& n) {
        return n.nEvent == EVT_STATUS_CHANGED && n.nParam1 == id && n.nParam2 == TASK_STATUS_COMPLETE;
    }));
}

}  // namespace
