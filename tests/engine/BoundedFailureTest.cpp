// Failures end, and end soon: a disk that fills up, a server that keeps refusing the
// blocks after a good probe, a file that shrinks; stops during back-off waits, stalled
// reads and an add's retries; commands that throw. Each case asserts the code the host
// hears and a generous bound on how long it takes (the faults would otherwise last for
// minutes or for ever).
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSize = 9 * 1024 * 1024 + 4321;  // three 4 MiB blocks
constexpr const char* kPath = "/f/data.bin";
constexpr std::chrono::seconds kPromptly{1};

// Widens char by char, with no decoding, so it only suits plain ASCII such as the URLs and file
// names used here. A multi-byte UTF-8 character would become several wrong wide characters.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The sum is done in uint32_t because failure HRESULTs are negative as signed numbers; only the
// result is turned back. HttpStatus(404) is the base code plus 404.
HRESULT HttpStatus(int nStatus) {
    return static_cast<HRESULT>(static_cast<uint32_t>(E_MBD_HTTP_STATUS_BASE) + static_cast<uint32_t>(nStatus));
}

class BoundedFailureTest : public ::testing::Test {
protected:
    // The part count is set before Init and applies to the tasks added later; the request bounds
    // below count on two parts. An ASSERT that fails here keeps the test body from running.
    void SetUp() override {
        server.AddFile(kPath, kSize, 3);
        url = Wide(server.Url(kPath));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 2));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    // The engine goes first, while the callback, folder and server it works with still exist, and
    // the logger is reset only once no engine is left to use it.
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }
    // Added and probed against a well-behaved server; the faults come after.
    uint32_t AddReady(const std::wstring& strName = L"data.bin") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(url.c_str(), L"", strName.c_str(), &id));
        Notification n;
        EXPECT_TRUE(cb.WaitFor(
            [id](const Notification& e) {
                // A status change is accepted too, so that an add that fails ends the wait at once
                // instead of running into the time-out. The check after the wait then tells the
                // two apart and prints what came.
                return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
            },
            &n));
        EXPECT_EQ(EVT_TASK_READY, n.nEvent) << Describe(n);
        return id;
    }
    // The task's final status (4 or 5), or a failure after the bound.
    bool WaitFinished(uint32_t id, Notification* pDone, std::chrono::milliseconds bound) {
        // Events already recorded count as well, so a test that starts the same task twice has to
        // clear the callback in between.
        return cb.WaitFor(
            [id](const Notification& e) {
                return e.nEvent == EVT_STATUS_CHANGED && e.nParam1 == id && e.nParam2 >= TASK_STATUS_COMPLETE;
            },
            pDone, bound);
    }
    // Counts exact matches of the request target since the last ClearRequests, each comparison
    // adding 0 or 1. Clearing after the add keeps the probe out of the count.
    size_t RequestsFor(const std::string& strPath) const {
        size_t n = 0;
        for (const RequestRecord& r : server.Requests()) n += r.target == strPath;
        return n;
    }
    bool TargetExists() const { return std::filesystem::exists(dir.path() + "/data.bin"); }

    // Members are destroyed in reverse order, so even without TearDown the engine would go before
    // the callback, folder, server and services it uses.
    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    std::wstring url;
};

// ---------------------------------------------------------------------------------------
// Faults after a good probe: the task ends in Error with the fault's code, in bounded
// time and a bounded number of requests, and no target file appears.

struct FaultCase {
    const char* name;
    Fault standing;        // every part request once the task is ready (None: none)
    bool bWithoutRanges;   // the server serves no ranges from the start
    int64_t i64WriteBudget;  // bytes the disk takes (-1: no limit)
    int nWriteErrno;
    HRESULT hrExpected;    // S_OK: any failure (the outcome may differ, the bound may not)
    // An upper limit, not an exact count. It is checked after the task is removed, when no part
    // can send another request.
    size_t nMaxRequests;   // part requests at most, over all parts
};

TEST_F(BoundedFailureTest, FaultsAfterAGoodProbeEndTheTaskWithTheirCode) {
    // A budget of 2 MiB ends inside the first 4 MiB block, and a budget of 0 fails the very first
    // write. The server faults leave the disk alone with -1. A bound such as 2 * 5 is two parts
    // with five requests each; the rows without ranges drop the factor 2, because there the file
    // comes over a single connection.
    const FaultCase cases[] = {
        {"disk fills up mid-download", Fault(), false, 2 * 1024 * 1024, ENOSPC, HRESULT_FROM_WIN32(ENOSPC), 4},
        {"disk fills up, no ranges", Fault(), true, 2 * 1024 * 1024, ENOSPC, HRESULT_FROM_WIN32(ENOSPC), 1},
        {"I/O error on write", Fault(), false, 100000, EIO, HRESULT_FROM_WIN32(EIO), 4},
        {"file system turned read-only", Fault(), false, 0, EROFS, HRESULT_FROM_WIN32(EROFS), 4},
        {"404 for ever", Fault::MakeStatus(404), false, -1, 0, HttpStatus(404), 2 * 5},
        {"410 for ever", Fault::MakeStatus(410), false, -1, 0, HttpStatus(410), 2 * 5},
        {"416 for ever", Fault::MakeStatus(416), false, -1, 0, HttpStatus(416), 2 * 5},
        {"503 for ever", Fault::MakeStatus(503), false, -1, 0, HttpStatus(503), 2 * 6},
        {"503 for ever, no ranges", Fault::MakeStatus(503), true, -1, 0, HttpStatus(503), 6},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The index in the table names the file, so the cases use 0.bin to 8.bin. With a path and
        // target of its own, no case sees the requests, faults or leftovers of the one before.
        const std::string strName = std::to_string(&c - cases) + ".bin";
        const std::string strPath = "/case/" + strName;
        server.AddFile(strPath, kSize, 3);
        // Set before the add, so that the probe already meets a server without ranges.
        if (c.bWithoutRanges) server.SetStandingFault(strPath, Fault::Make(Fault::NoRangeSupport));
        // AddReady takes its address from the fixture's url, so that has to point to this case's
        // file first.
        url = Wide(server.Url(strPath));
        const uint32_t id = AddReady(Wide(strName));
        server.ClearRequests();
        // Skipped for None, because setting an empty fault clears the standing one and would give
        // the server its ranges back in the "disk fills up, no ranges" case.
        if (c.standing.kind != Fault::None) server.SetStandingFault(strPath, c.standing);
        services.writeErrno = c.nWriteErrno;
        services.writeBudget = c.i64WriteBudget;

        const auto started = Clock::now();
        ASSERT_EQ(S_OK, engine->StartTask(id));
        Notification done;
        // The wait is longer than the 5 seconds asserted below, so a task that ends late is
        // reported differently from one that never ends.
        ASSERT_TRUE(WaitFinished(id, &done, std::chrono::seconds(20))) << "the fault never ended the task";
        const auto took = Clock::now() - started;
        // The limit is lifted before the next case adds its task, since the services object is
        // shared by the whole loop.
        services.writeBudget = -1;

        EXPECT_EQ(TASK_STATUS_ERROR, done.nParam2) << Describe(done);
        EXPECT_EQ(c.hrExpected, done.hr) << Describe(done);
        EXPECT_EQ(TASK_STATUS_ERROR, TaskUInt32(engine.get(), id, PROP_STATUS));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + strName)) << "nothing saved under the target name";

        // Reported once, and the task is stopped: no part keeps trying. The removal waits
        // for the parts, so by its result every request they made is in.
        ASSERT_EQ(S_OK, engine->RemoveTask(id));
        ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id));
        EXPECT_LE(RequestsFor(strPath), c.nMaxRequests) << "a bounded number of attempts";
        size_t nErrors = 0;
        // The callback is not cleared between cases, so the errors of earlier tasks are still
        // recorded and only those with this id are counted. This relies on ids not being used
        // again after a removal.
        for (const Notification& n : cb.EventsOf(EVT_STATUS_CHANGED)) nErrors += n.nParam1 == id;
        EXPECT_EQ(1u, nErrors);
        server.SetStandingFault(strPath, Fault());
    }
}

TEST_F(BoundedFailureTest, DiskFullThenSpaceFreedResumesByteExact) {
    const uint32_t id = AddReady();
    // 3 MiB is less than one 4 MiB block, so the disk fills before any block can be complete,
    // however the two parts share the bytes.
    services.writeBudget = 3 * 1024 * 1024;
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification done;
    ASSERT_TRUE(WaitFinished(id, &done, std::chrono::seconds(20)));
    EXPECT_EQ(HRESULT_FROM_WIN32(ENOSPC), done.hr);

    services.writeBudget = -1;
    // Without this the next WaitFinished would return the Error of the first run, which is still
    // recorded.
    cb.Clear();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(WaitFinished(id, &done, std::chrono::seconds(30)));
    EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
    // The whole file is compared, so a resume that skipped, repeated or misplaced bytes around the
    // point of failure would show.
    EXPECT_TRUE(ReadFileBytes(dir.path() + "/data.bin") == ContentBytes(3, 0, kSize));
}

TEST_F(BoundedFailureTest, FileThatShrinksDuringTheDownloadEnds) {
    const uint32_t id = AddReady();
    // Same path, new length. By the old plan the third block starts at 8 MiB, beyond the new end
    // at 5 MiB, so its range can't be served however often it is asked for; the second block, from
    // 4 to 8 MiB, is cut short.
    server.AddFile(kPath, 5 * 1024 * 1024, 3);  // after the probe: the plan still has the old size
    const auto started = Clock::now();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification done;
    ASSERT_TRUE(WaitFinished(id, &done, std::chrono::seconds(20))) << "416 for ever never ended";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(TASK_STATUS_ERROR, done.nParam2) << Describe(done);
    // Any failure code will do here; the test fixes only that the task fails, and how soon.
    EXPECT_TRUE(FAILED(done.hr));
    EXPECT_FALSE(TargetExists());
}

// ---------------------------------------------------------------------------------------
// Commands while parts wait: in a back-off (real waits of seconds) or in a read from a
// server that sent the head and then nothing (30 s receive time-out).

enum class Waiting { InBackoff, InStalledRead };
enum class Command { Pause, StopAll, Remove, Uninit };

struct StopCase {
    const char* name;
    Waiting eWaiting;
    Command eCommand;
};

// Every case gets its own engine and callback, because Uninit is one of the commands and would
// leave a shared engine unusable for the next case. The callback is declared before the engine so
// that it outlives it.
TEST_F(BoundedFailureTest, CommandsDuringWaitsReturnWithinASecond) {
    const StopCase cases[] = {
        {"pause in back-off", Waiting::InBackoff, Command::Pause},
        {"stop-all in back-off", Waiting::InBackoff, Command::StopAll},
        {"remove in back-off", Waiting::InBackoff, Command::Remove},
        {"uninit in back-off", Waiting::InBackoff, Command::Uninit},
        {"pause on a stalled read", Waiting::InStalledRead, Command::Pause},
        {"stop-all on a stalled read", Waiting::InStalledRead, Command::StopAll},
        {"remove on a stalled read", Waiting::InStalledRead, Command::Remove},
        {"uninit on a stalled read", Waiting::InStalledRead, Command::Uninit},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000 microseconds per requested millisecond is real time. With the 0 set at the end of
        // the loop, back-offs cost no time and there would be no wait to interrupt.
        services.sleepMicrosPerMilli = 1000;  // real waits
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->SetOption(OPT_PART_COUNT, 2));
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        uint32_t id = 0;
        ASSERT_EQ(S_OK, e->AddTask(url.c_str(), L"", L"data.bin", &id));
        ASSERT_TRUE(rec.WaitForTask(EVT_TASK_READY, id));
        server.ClearRequests();
        // The services record sleeps over all cases, so the back-off check below needs this
        // starting count.
        const size_t nSleeps = services.Sleeps().size();
        // A connection cut early sends each part into its back-off, while a stall holds it in the
        // read. Either lasts far longer than the one second allowed, so only the command can end
        // it in time.
        server.SetStandingFault(kPath, c.eWaiting == Waiting::InBackoff ? Fault::Make(Fault::DropAfter, 1000)
                                                                          : Fault::MakeStall(60000));
        ASSERT_EQ(S_OK, e->StartTask(id));
        // Start has to be finished before the command is sent, or the time measured would include
        // the rest of the start.
        ASSERT_TRUE(rec.WaitForTask(EVT_START_RESULT, id));
        if (c.eWaiting == Waiting::InBackoff) {
            // One new sleep for each of the two parts.
            ASSERT_TRUE(WaitUntil([&] { return services.Sleeps().size() >= nSleeps + 2; })) << "both parts wait";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 2; })) << "both parts read";
        }
        // A recorded sleep or request shows that a part is about to wait, not that it is waiting
        // already. The pause lets both threads get there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        const auto commanded = Clock::now();
        switch (c.eCommand) {
            case Command::Pause:
                ASSERT_EQ(S_OK, e->PauseTask(id));
                EXPECT_TRUE(rec.WaitForTask(EVT_PAUSE_RESULT, id, nullptr, kPromptly));
                break;
            case Command::StopAll:
                ASSERT_EQ(S_OK, e->StopAllTasks(true));
                EXPECT_TRUE(rec.WaitForEvent(EVT_STOP_ALL_RESULT, nullptr, kPromptly));
                break;
            case Command::Remove:
                ASSERT_EQ(S_OK, e->RemoveTask(id));
                EXPECT_TRUE(rec.WaitForTask(EVT_REMOVE_RESULT, id, nullptr, kPromptly));
                break;
            case Command::Uninit:
                // Uninit has no result event to wait for: the work is done when the call returns,
                // so the time check after the switch is what bounds it.
                EXPECT_EQ(S_OK, e->Uninit());
                break;
        }
        EXPECT_LT(Clock::now() - commanded, kPromptly);
        // Other status changes are allowed; only Error would mean that the interrupted wait had
        // been taken for a fault of the download.
        for (const Notification& n : rec.EventsOf(EVT_STATUS_CHANGED)) {
            EXPECT_NE(TASK_STATUS_ERROR, n.nParam2) << "a stop is no failure: " << Describe(n);
        }
        const auto released = Clock::now();
        // Timed apart from the command, while the fault still stands: a part that the command had
        // left waiting would hold up the release here.
        e.Reset();
        EXPECT_LT(Clock::now() - released, kPromptly) << "nothing left waiting";
        server.SetStandingFault(kPath, Fault());
        services.sleepMicrosPerMilli = 0;
    }
}

// ---------------------------------------------------------------------------------------
// An add that keeps failing (nothing listens on the port) waits over a minute in all
// between its attempts; a command that concerns it ends the wait at once.

TEST_F(BoundedFailureTest, CommandsDuringAnAddsRetriesEndItAtOnce) {
    const Command commands[] = {Command::Uninit, Command::StopAll, Command::Pause, Command::Remove};
    for (Command eCommand : commands) {
        SCOPED_TRACE(static_cast<int>(eCommand));
        services.sleepMicrosPerMilli = 1000;
        RecordingCallback rec;
        EngineRef e;
        ASSERT_EQ(S_OK, e->Init(dir.wpath().c_str(), &rec));
        const size_t nSleeps = services.Sleeps().size();
        uint32_t id = 0;
        ASSERT_EQ(S_OK, e->AddTask(L"http://127.0.0.1:1/nothing.bin", L"", L"", &id));
        ASSERT_TRUE(WaitUntil([&] { return services.Sleeps().size() > nSleeps; })) << "the add waits to retry";

        const auto commanded = Clock::now();
        switch (eCommand) {
            case Command::Uninit: EXPECT_EQ(S_OK, e->Uninit()); break;
            case Command::StopAll:
                ASSERT_EQ(S_OK, e->StopAllTasks(false));
                EXPECT_TRUE(rec.WaitForEvent(EVT_STOP_ALL_RESULT, nullptr, kPromptly));
                break;
            case Command::Pause:
                ASSERT_EQ(S_OK, e->PauseTask(id));
                EXPECT_TRUE(rec.WaitForTask(EVT_PAUSE_RESULT, id, nullptr, kPromptly));
                break;
            case Command::Remove:
                ASSERT_EQ(S_OK, e->RemoveTask(id));
                EXPECT_TRUE(rec.WaitForTask(EVT_REMOVE_RESULT, id, nullptr, kPromptly));
                break;
        }
        EXPECT_LT(Clock::now() - commanded, kPromptly);
        Notification n;
        if (eCommand == Command::StopAll || eCommand == Command::Pause) {
            // Only a removal or Uninit loses the add; the task comes in paused.
            ASSERT_TRUE(rec.WaitForTask(EVT_TASK_READY, id, &n, kPromptly));
            EXPECT_EQ(S_OK, n.hr);
            if (rec.WaitForTask(EVT_STATUS_CHANGED, id, &n, std::chrono::milliseconds(0))) {
                EXPECT_NE(TASK_STATUS_ERROR, n.nParam2) << "the stop is no failure";
            }
        } else {
            ASSERT_TRUE(rec.WaitForTask(EVT_STATUS_CHANGED, id, &n, kPromptly));
            EXPECT_EQ(TASK_STATUS_ERROR, n.nParam2);
            EXPECT_EQ(E_ABORT, n.hr) << "the add was stopped, not failed";
        }
        EXPECT_EQ(nSleeps + 1, services.Sleeps().size()) << "no further attempt";
        e.Reset();
        services.sleepMicrosPerMilli = 0;
    }
}

TEST_F(BoundedFailureTest, AnotherTasksPauseDoesNotEndAnAdd) {
    // One microsecond per millisecond runs the waits a thousand times faster, so about 70 seconds
    // of back-off shrink to 70 ms.
    services.sleepMicrosPerMilli = 1;  // the seven attempts take about 70 ms
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(L"http://127.0.0.1:1/nothing.bin", L"", L"", &id));
    ASSERT_TRUE(WaitUntil([&] { return !services.Sleeps().empty(); }));
    // No task has this id. The call is still accepted, and the add must not take the pause for its
    // own.
    ASSERT_EQ(S_OK, engine->PauseTask(id + 1));
    Notification n;
    ASSERT_TRUE(cb.WaitForTask(EVT_STATUS_CHANGED, id, &n));
    EXPECT_EQ(E_MBD_SERVER_FAILED, n.hr) << "all seven attempts ran";
    // Seven attempts have six waits between them. An add ended by the pause would show fewer, and
    // E_ABORT instead of the server error.
    EXPECT_EQ(6u, services.Sleeps().size());
}

// ---------------------------------------------------------------------------------------
// Commands that throw still send their result.

TEST_F(BoundedFailureTest, TaskListNestedDeeperThanTheReaderTakesIsALoadFailure) {
    ASSERT_EQ(1u, LoadList(engine.get(), cb, "[{}]"));
    for (size_t nDepth : {1001u, 5000u}) {
        SCOPED_TRACE(nDepth);
        // The outer pair makes the list one level deeper than nDepth. For 1001 the text is 2 *
        // 1001 + 2 = 2004 characters, and the length passed below is 2005, with the terminating
        // zero.
        const std::string strList = "[" + std::string(nDepth, '[') + std::string(nDepth, ']') + "]";
        const size_t nBefore = cb.EventsOf(EVT_LOAD_RESULT).size();
        ASSERT_EQ(S_OK, engine->LoadTaskList(strList.c_str(), static_cast<uint32_t>(strList.size() + 1)));
        ASSERT_TRUE(cb.WaitForCount(EVT_LOAD_RESULT, nBefore + 1)) << "the host hears the result";
        // Earlier load results stay recorded in order, so the new one is at the index equal to the
        // old count.
        const Notification n = cb.EventsOf(EVT_LOAD_RESULT)[nBefore];
        EXPECT_EQ(E_FAIL, n.hr);
        EXPECT_EQ(0u, n.nParam1);
        EXPECT_EQ(1u, TaskIds(engine.get()).size()) << "the table is unchanged";
    }
    // The manager lives on.
    EXPECT_EQ(2u, LoadList(engine.get(), cb, "[{}]"));
}

// Free space is asked for inside Start; a query that throws stands for anything that
// throws inside a command.
class ThrowingServices : public TestServices {
public:
    // Atomic because the test thread sets the flags while the engine may read them on a thread of
    // its own. If both are set, bad_alloc wins; with neither, the query goes to the base class.
    std::atomic<bool> bThrowBadAlloc{false};
    std::atomic<bool> bThrowOther{false};
    bool FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) override {
        if (bThrowBadAlloc) throw std::bad_alloc();
        // An int has no std::exception base, so only a catch-all handler can stop it.
        if (bThrowOther) throw 42;
        return TestServices::FreeBytesAvailable(strFolder, pBytes, pErrno);
    }
};

// Doesn't use the fixture, whose services member is a plain TestServices, and so repeats the
// fixture's set-up and clean-up by hand.
TEST(BoundedFailureCommands, StartsThatThrowReportTheirResult) {
    ThrowingServices services;
    TestHttpServer server;
    server.AddFile(kPath, kSize, 3);
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    const std::wstring url = Wide(server.Url(kPath));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(url.c_str(), L"", L"data.bin", &id));
    ASSERT_TRUE(cb.WaitForTask(EVT_TASK_READY, id));

    services.bThrowBadAlloc = true;
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification n;
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &n));
    EXPECT_EQ(E_OUTOFMEMORY, n.hr);

    services.bThrowBadAlloc = false;
    services.bThrowOther = true;
    // The E_OUTOFMEMORY result of the first start is still recorded and would satisfy the next
    // wait.
    cb.Clear();
    // This also shows that the failed start left the task startable, since starting all tasks
    // picks it up again.
    ASSERT_EQ(S_OK, engine->StartAllTasks());
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, id, &n));
    EXPECT_EQ(E_FAIL, n.hr) << "anything thrown, not only std::exception";

    services.bThrowOther = false;
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    EXPECT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id)) << "the manager lives on";
    engine.Reset();
    ResetLoggerForTest();
}

}  // namespace
