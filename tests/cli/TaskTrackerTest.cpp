// How the host reads the engine's notifications for one task: the orders in which
// they arrive, what each outcome is, and when a task counts as stalled.
#include "text/ResultText.h"
#include "tasks/TaskTracker.h"

#include <gtest/gtest.h>

namespace {

using Clock = TaskTracker::Clock;

// Builds one notification with nParam1 always 3, the number most trackers here are built with. The
// defaults make the short form a success: Ev(EVT_START_RESULT) is a start that worked, while a
// status goes in nParam2 and an error in hr.
EngineEvent Ev(uint32_t nEvent, int64_t nParam2 = 0, HRESULT hr = S_OK) {
    EngineEvent e;
    e.nEvent = nEvent;
    e.nParam1 = 3;
    e.nParam2 = nParam2;
    e.hrResult = hr;
    return e;
}

// One row of the table: the events are delivered in order to a fresh tracker that begins in start.
// For rows that do not end in Failed, failure is S_OK and is compared as well.
struct Sequence {
    const char* name;
    TaskPhase start;
    std::vector<EngineEvent> events;
    // Passed with each event of the row. It matters for E_MBD_NOTHING_TO_DOWNLOAD: the two rows
    // with that code send the same events, and this flag alone turns Failed into Complete.
    bool bTargetComplete;
    TaskPhase end;
    HRESULT failure;
};

TEST(TaskTracker, OutcomesOfTheNotificationSequences) {
    const Sequence cases[] = {
        {"added, started, completed", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT), Ev(EVT_STATUS_CHANGED, TASK_STATUS_COMPLETE)}, false,
         TaskPhase::Complete, S_OK},
        {"checked and completed", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT), Ev(EVT_MD5_BEGIN), Ev(EVT_MD5_END),
          Ev(EVT_STATUS_CHANGED, TASK_STATUS_COMPLETE)},
         false, TaskPhase::Complete, S_OK},
        {"MD5 mismatch", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT), Ev(EVT_MD5_BEGIN), Ev(EVT_MD5_END, 0, E_MBD_MD5_MISMATCH),
          Ev(EVT_STATUS_CHANGED, TASK_STATUS_ERROR, E_MBD_MD5_MISMATCH)},
         false, TaskPhase::Failed, E_MBD_MD5_MISMATCH},
        {"add failed seven times", TaskPhase::Adding,
         {Ev(EVT_STATUS_CHANGED, TASK_STATUS_ERROR, E_MBD_SERVER_FAILED)}, false, TaskPhase::Failed,
         E_MBD_SERVER_FAILED},
        {"start failed", TaskPhase::Adding, {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT, 0, E_ACCESSDENIED)}, false,
         TaskPhase::Failed, E_ACCESSDENIED},
        {"full disk: reported twice, first one counts", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT, 0, E_MBD_NO_DISK_SPACE),
          Ev(EVT_STATUS_CHANGED, TASK_STATUS_ERROR, E_TASK_NO_DISK_SPACE)},
         false, TaskPhase::Failed, E_MBD_NO_DISK_SPACE},
        {"resumed, every block already written", TaskPhase::Ready, {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT)},
         false, TaskPhase::Complete, S_OK},
        {"target already there with its size", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT, 0, E_MBD_NOTHING_TO_DOWNLOAD)}, true, TaskPhase::Complete, S_OK},
        {"nothing to download and no file", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT, 0, E_MBD_NOTHING_TO_DOWNLOAD)}, false, TaskPhase::Failed,
         E_MBD_NOTHING_TO_DOWNLOAD},
        {"a stop-all pause does not end a running task", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT), Ev(EVT_STATUS_CHANGED, TASK_STATUS_PAUSE)}, false,
         TaskPhase::Running, S_OK},
        {"nothing changes after the end", TaskPhase::Adding,
         {Ev(EVT_TASK_READY), Ev(EVT_START_RESULT), Ev(EVT_STATUS_CHANGED, TASK_STATUS_COMPLETE),
          Ev(EVT_STATUS_CHANGED, TASK_STATUS_ERROR, E_FAIL), Ev(EVT_MD5_END, 0, E_MBD_MD5_MISMATCH)},
         false, TaskPhase::Complete, S_OK},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.name);
        TaskTracker t(3, "http://h/f", c.start);
        // The same instant goes to each call, so the outcomes depend on the events and not on
        // elapsed time.
        const Clock::time_point now = Clock::now();
        // A row that begins in Ready was never asked to start by an event, so the start is posted
        // up front. The ready event that follows then means the task is finished, and the later
        // start result must not put it back to Running.
        if (c.start == TaskPhase::Ready) t.OnStartPosted(now);
        for (const EngineEvent& e : c.events) {
            // The loop plays the host: when the tracker asks for a start, it confirms the posting
            // before it delivers the next event. A request after anything but a ready event fails
            // the test.
            if (t.OnEvent(e, c.bTargetComplete, now) == TaskAction::Start) {
                EXPECT_EQ(e.nEvent, static_cast<uint32_t>(EVT_TASK_READY));
                t.OnStartPosted(now);
            }
        }
        EXPECT_EQ(t.Phase(), c.end);
        EXPECT_EQ(t.FailureCode(), c.failure);
        if (c.end == TaskPhase::Failed) {
            EXPECT_EQ(t.FailureText(), ResultText::Describe(c.failure));
        }
    }
}

TEST(TaskTracker, OnlyTheFirstReadyOfAnAddedTaskAsksForAStart) {
    TaskTracker t(3, "u", TaskPhase::Adding);
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(t.OnEvent(Ev(EVT_TASK_READY), false, now), TaskAction::Start);
    t.OnStartPosted(now);
    // The downloader's own "ready" during Start means the task finished there.
    EXPECT_EQ(t.OnEvent(Ev(EVT_TASK_READY), false, now), TaskAction::None);
    EXPECT_EQ(t.Phase(), TaskPhase::Complete);
}

TEST(TaskTracker, NoProgressForTheStallTimeFailsTheTask) {
    const std::chrono::seconds stall(10);
    TaskTracker t(3, "u", TaskPhase::Adding);
    const Clock::time_point t0 = Clock::now();
    t.OnEvent(Ev(EVT_TASK_READY), false, t0);
    t.OnStartPosted(t0);
    t.OnEvent(Ev(EVT_START_RESULT), false, t0);

    // Shared by both trackers below. For the second one nDownloaded stays at 500, so only
    // nMd5Checked moves.
    TaskSnapshot s;
    s.nFileSize = 1000;
    // Steady progress, then none: the clock counts from the last change.
    for (int i = 1; i <= 5; ++i) {
        s.nDownloaded = i * 100;
        // Changes come 8 seconds apart, under the limit of 10, the last one at 40 seconds.
        t.Observe(s, t0 + std::chrono::seconds(8 * i), stall);
        EXPECT_EQ(t.Phase(), TaskPhase::Running);
    }
    // 49 is 9 seconds after the last change at 40, so the task still runs.
    t.Observe(s, t0 + std::chrono::seconds(49), stall);
    EXPECT_EQ(t.Phase(), TaskPhase::Running);
    // 50 is exactly 10 seconds after the last change: reaching the limit is enough to fail.
    t.Observe(s, t0 + std::chrono::seconds(50), stall);
    EXPECT_EQ(t.Phase(), TaskPhase::Failed);
    EXPECT_EQ(t.FailureCode(), kStallTimeoutResult);

    // The MD5 check counts as progress; a stall time of 0 never fails.
    TaskTracker m(4, "u", TaskPhase::Ready);
    m.OnStartPosted(t0);
    m.OnEvent(Ev(EVT_START_RESULT), false, t0);
    m.OnEvent(Ev(EVT_MD5_BEGIN), false, t0);
    for (int i = 1; i <= 5; ++i) {
        s.nMd5Checked = i * 100;
        // The last call is at 45 seconds, far beyond the limit if time were counted from the
        // start, so each rise in the checked size has to restart the clock.
        m.Observe(s, t0 + std::chrono::seconds(9 * i), stall);
    }
    EXPECT_EQ(m.Phase(), TaskPhase::CheckingMd5);
    EXPECT_EQ(m.View().nMd5Done, 500);
    m.Observe(s, t0 + std::chrono::hours(5), std::chrono::seconds(0));
    EXPECT_EQ(m.Phase(), TaskPhase::CheckingMd5);
}

} // namespace
