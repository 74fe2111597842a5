// A probe on a server that accepted the connection and never answers would hold the
// manager for two receive time-outs (2 x 30 s). A command that concerns the probing task
// (a pause or removal of it, a stop of every task, Uninit) closes the probe's request:
// its result comes at once, the add ends with E_ABORT, no second try is made, and the
// engine goes on working. For an add in either manager mode, and for a Start that probes.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStalled = "/stall/never.bin";
constexpr const char* kGood = "/good.bin";
constexpr uint64_t kSize = 300000;
// The result comes within a second; the bound only keeps a loaded machine from flaking.
constexpr std::chrono::seconds kBound{5};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

enum class Probing { Add, Start };
enum class Command { Uninit, StopAll, Pause, Remove };

struct StalledCase {
    const char* name;
    uint32_t nParallelAdds;  // 0: adds one at a time on the manager thread
    Probing eProbing;
    Command eCommand;
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledProbeTest : public ::testing::TestWithParam<StalledCase> {
protected:
    void SetUp() override {
        server.AddFile(kStalled, kSize, 4);
        server.SetStandingFault(kStalled, Fault::MakeStallBeforeHead(120000));
        server.AddFile(kGood, kSize, 5);
    }
    void TearDown() override { ResetLoggerForTest(); }

    void InitEngine() {
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PARALLEL_ADDS, GetParam().nParallelAdds));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    size_t ProbesOfStalled() const {
        size_t n = 0;
        for (const RequestRecord& r : server.Requests()) n += r.target == kStalled;
        return n;
    }
    // A task of the stalled URL whose Start probes first, as a loaded task's does.
    uint32_t LoadStalledTask() {
        const std::string strList = "[{\"DownloadUrl\":\"" + server.Url(kStalled) + "\",\"FilePath\":" + JsonString(dir.path()) +
                                    ",\"FileName\":\"never.bin\",\"Status\":\"Pause\"}]";
        EXPECT_EQ(1u, LoadList(engine.get(), cb, strList));
        const std::vector<uint32_t> ids = TaskIds(engine.get());
        return ids.empty() ? 0 : ids[0];
    }
    // Gives the command and waits for its result; the time it took.
    Clock::duration Give(Command eCommand, uint32_t id) {
        const auto given = Clock::now();
        switch (eCommand) {
            case Command::Uninit: EXPECT_EQ(S_OK, engine->Uninit()); break;
            case Command::StopAll:
                EXPECT_EQ(S_OK, engine->StopAllTasks(true));
                EXPECT_TRUE(cb.WaitForEvent(EVT_STOP_ALL_RESULT, nullptr, kWait * 7));
                break;
            case Command::Pause:
                EXPECT_EQ(S_OK, engine->PauseTask(id));
                EXPECT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id, nullptr, kWait * 7));
                break;
            case Command::Remove:
                EXPECT_EQ(S_OK, engine->RemoveTask(id));
                EXPECT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id, nullptr, kWait * 7));
                break;
        }
        return Clock::now() - given;
    }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

TEST_P(StalledProbeTest, CommandCutsTheStalledProbeShort) {
    const StalledCase& c = GetParam();
    InitEngine();
    uint32_t id = 0;
    if (c.eProbing == Probing::Add) {
        ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url(kStalled)).c_str(), L"", L"", &id));
    } else {
        id = LoadStalledTask();
        ASSERT_EQ(S_OK, engine->StartTask(id));
    }
    WaitUntil([&] { return ProbesOfStalled() != 0; }, kWait);
    ASSERT_EQ(1u, ProbesOfStalled()) << "the probe reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait for the answer

    const Clock::duration took = Give(c.eCommand, id);
    std::printf("[   TIME   ] %s: result after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kBound);

    Notification n;
    const bool bKept = c.eCommand == Command::StopAll || c.eCommand == Command::Pause;
    if (c.eProbing == Probing::Add && bKept) {
        // A pause or stop never loses the add: the task is in the table, paused.
        ASSERT_TRUE(cb.WaitForTask(EVT_TASK_READY, id, &n, std::chrono::seconds(1)));
        EXPECT_EQ(S_OK, n.hr);
        EXPECT_EQ(std::vector<uint32_t>{id}, TaskIds(engine.get()));
    } else if (c.eProbing == Probing::Add) {
        ASSERT_TRUE(cb.WaitForTask(EVT_STATUS_CHANGED, id, &n, std::chrono::seconds(1)));
        EXPECT_EQ(TASK_STATUS_ERROR, n.nParam2);
        EXPECT_EQ(E_ABORT, n.hr) << "the add was stopped, not failed";
        EXPECT_FALSE(cb.WaitForTask(EVT_TASK_READY, id, nullptr, std::chrono::milliseconds(0)));
    } else {
        ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &n, std::chrono::seconds(1)));
        EXPECT_EQ(E_ABORT, n.hr) << Describe(n);
    }

    // The engine goes on (after Uninit, in a new session): once it has answered a later
    // command, the stalled URL has had no second try.
    if (c.eCommand == Command::Uninit) {
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    Fence(engine.get(), cb);
    EXPECT_EQ(1u, ProbesOfStalled()) << "no second try, no further attempt";
    // A good URL is added.
    uint32_t idGood = 0;
    ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url(kGood)).c_str(), L"", L"good.bin", &idGood));
    EXPECT_TRUE(cb.WaitForTask(EVT_TASK_READY, idGood, &n)) << "the good add ends ready";
    const auto released = Clock::now();
    engine.Reset();
    EXPECT_LT(Clock::now() - released, kBound) << "nothing left waiting";
}

const StalledCase kCases[] = {
    {"add_uninit", 0, Probing::Add, Command::Uninit},
    {"add_stopall", 0, Probing::Add, Command::StopAll},
    {"add_pause", 0, Probing::Add, Command::Pause},
    {"add_remove", 0, Probing::Add, Command::Remove},
    {"paralleladd_uninit", 2, Probing::Add, Command::Uninit},
    {"paralleladd_stopall", 2, Probing::Add, Command::StopAll},
    {"paralleladd_pause", 2, Probing::Add, Command::Pause},
    {"paralleladd_remove", 2, Probing::Add, Command::Remove},
    {"start_uninit", 0, Probing::Start, Command::Uninit},
    {"start_stopall", 0, Probing::Start, Command::StopAll},
    {"start_pause", 0, Probing::Start, Command::Pause},
    {"start_remove", 0, Probing::Start, Command::Remove},
    {"parallelstart_pause", 2, Probing::Start, Command::Pause},
};

INSTANTIATE_TEST_SUITE_P(Commands, StalledProbeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StalledCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
