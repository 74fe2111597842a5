// The pieces of the display and of the add retries that a run's output depends on.
#include "tasks/AddRetry.h"
#include "run/ExitCodes.h"
#include "display/ProgressDisplay.h"
#include "text/ResultText.h"

#include <gtest/gtest.h>

namespace {

TEST(AddRetry, PausesDoubleUpToTheCapAndOnlyMendableCausesAreRetried) {
    RetryPolicy policy;  // 5 tries, pauses capped at 10 s
    policy.nTries = 8;
    std::vector<long> waits;
    for (uint32_t k = 1; k < 8; ++k) waits.push_back(static_cast<long>(AddRetry::Wait(policy, k).count()));
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 10, 10, 10}));
    policy.nMaxWaitSeconds = 0;
    EXPECT_EQ(AddRetry::Wait(policy, 3).count(), 0);

    struct Case {
        const char* cause;
        bool bPermanent;
        bool bRetryRefused;
        uint32_t nAttempt;
        HRESULT hr;
        bool bRetry;
    };
    const Case cases[] = {
        {"HTTP 503 Service Unavailable", false, false, 1, E_MBD_SERVER_FAILED, true},
        {"timed out", false, false, 4, E_MBD_SERVER_FAILED, true},
        {"timed out", false, false, 5, E_MBD_SERVER_FAILED, false},  // the last try
        {"HTTP 404 Not Found", true, true, 1, E_MBD_SERVER_FAILED, false},
        {"TLS: certificate has expired", true, false, 1, E_MBD_SERVER_FAILED, false},
        {"connection refused", false, false, 1, E_MBD_SERVER_FAILED, false},
        {"name not resolved", false, false, 1, E_MBD_SERVER_FAILED, false},
        {"connection refused", false, true, 1, E_MBD_SERVER_FAILED, true},
        {"name not resolved", false, true, 1, E_MBD_SERVER_FAILED, true},
        {"", false, false, 1, E_ABORT, false},  // stopped: not a failure to retry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cause) + " attempt " + std::to_string(c.nAttempt));
        RetryPolicy p;
        p.bRetryRefused = c.bRetryRefused;
        TaskSnapshot failure;
        failure.failureCause = c.cause;
        failure.bFailurePermanent = c.bPermanent;
        EXPECT_EQ(AddRetry::ShouldRetry(p, c.nAttempt, c.hr, failure), c.bRetry);
    }
    EXPECT_EQ(AddRetry::Countdown(std::chrono::seconds(3), 2, 5, "HTTP 503"), "retrying in 3 s (2/5): HTTP 503");
}

TEST(ExitCodes, EachFailureClassHasItsStatus) {
    EXPECT_EQ(ExitCodes::ForFailure(E_MBD_MD5_MISMATCH), 3);
    EXPECT_EQ(ExitCodes::ForFailure(static_cast<HRESULT>(0x8007001C)), 4);  // disk full
    EXPECT_EQ(ExitCodes::ForFailure(E_TASK_NO_DISK_SPACE), 4);
    EXPECT_EQ(ExitCodes::ForFailure(E_ACCESSDENIED), 4);
    EXPECT_EQ(ExitCodes::ForFailure(kStallTimeoutResult), 1);  // in the system range, but a network verdict
    EXPECT_EQ(ExitCodes::ForFailure(E_MBD_SERVER_FAILED), 1);
    EXPECT_EQ(ExitCodes::ForFailure(static_cast<HRESULT>(0x80800194)), 1);  // HTTP 404
}

TaskView View(ViewState state, int64_t nDownloaded, int64_t nSize, double speed) {
    TaskView v;
    v.name = "f.bin";
    v.state = state;
    v.nDownloaded = nDownloaded;
    v.nFileSize = nSize;
    v.bytesPerSecond = speed;
    return v;
}

TEST(ProgressDisplay, TheTotalLineCountsFilesBytesSpeedAndTimeLeft) {
    const int64_t MiB = 1024 * 1024;
    const std::vector<TaskView> views = {
        View(ViewState::Complete, 0, 10 * MiB, 0),
        View(ViewState::Downloading, 5 * MiB, 20 * MiB, 1 * MiB),
        View(ViewState::Downloading, 0, 10 * MiB, 1 * MiB),
        View(ViewState::Queued, 0, 0, 0),
        View(ViewState::Failed, 3 * MiB, 50 * MiB, 0),  // counts as neither done nor to come
    };
    // The size of the queued download is not known yet: the total and the ETA are at least that.
    EXPECT_EQ(ProgressDisplay::TotalLine(views), "total  1/5 files  15.0 MiB / 40.0 MiB+  2.0 MiB/s  ETA 0:13+");
    EXPECT_EQ(ProgressDisplay::TotalLine({View(ViewState::Queued, 0, 0, 0), View(ViewState::Queued, 0, 0, 0)}),
              "total  0/2 files  0 B  --  ETA --:--");
    const std::vector<TaskView> known(views.begin(), views.begin() + 3);
    EXPECT_EQ(ProgressDisplay::TotalLine(known), "total  1/3 files  15.0 MiB / 40.0 MiB  2.0 MiB/s  ETA 0:13");

    TaskView queued = View(ViewState::Queued, 0, 0, 0);
    EXPECT_NE(ProgressDisplay::LiveLine(queued, 80, 12).find("queued"), std::string::npos);
    TaskView retrying = View(ViewState::Retrying, 0, 0, 0);
    retrying.note = "retrying in 3 s (2/5): HTTP 503";
    EXPECT_NE(ProgressDisplay::LiveLine(retrying, 80, 12).find(retrying.note), std::string::npos);
}

// After a resize a terminal rewraps the lines drawn before: the redraw goes up as many
// rows as they take now, so no old line stays behind.
TEST(ProgressDisplay, RowsOfLinesRewrappedToANarrowerTerminal) {
    const std::vector<size_t> drawn = {119, 119, 60, 0};
    EXPECT_EQ(ProgressDisplay::RowsOf(drawn, 120), 4u);
    EXPECT_EQ(ProgressDisplay::RowsOf(drawn, 80), 2u + 2u + 1u + 1u);
    EXPECT_EQ(ProgressDisplay::RowsOf(drawn, 40), 3u + 3u + 2u + 1u);
    EXPECT_EQ(ProgressDisplay::RowsOf(drawn, 200), 4u);
}

} // namespace
