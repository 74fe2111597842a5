// The controller's command queue: who runs a command when, and what its caller gets.
#include "controller/CommandQueue.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Runs a CommandQueue with the test thread playing the loop through Begin, RunPending and End,
// while std::async supplies the foreign caller. The two counters record the queue's wake and
// publish callbacks; they are atomic because a waiting caller's thread can raise one while the
// test polls it. Each test declares them before the queue, whose callbacks refer to them.
struct Counts {
    std::atomic<int> wakes{0};
    std::atomic<int> published{0};
};

TEST(CommandQueue, RunsAtOnceBeforeTheLoopAndOnItsThreadAndPublishesEachTime) {
    Counts counts;
    CommandQueue queue([&counts] { ++counts.wakes; }, [&counts] { ++counts.published; });
    EXPECT_EQ(queue.Invoke([] { return S_OK; }), S_OK);
    EXPECT_EQ(counts.published, 1);
    queue.Begin();
    EXPECT_TRUE(queue.Running());
    EXPECT_EQ(queue.Invoke([] { return E_FAIL; }), E_FAIL) << "the loop's own thread never waits";
    EXPECT_EQ(counts.published, 2);
    // Nothing had to be handed to another thread, so the loop was not woken.
    EXPECT_EQ(counts.wakes, 0);
}

TEST(CommandQueue, AnotherThreadWaitsForTheLoopAndGetsTheResult) {
    Counts counts;
    CommandQueue queue([&counts] { ++counts.wakes; }, [&counts] { ++counts.published; });
    queue.Begin();
    std::atomic<bool> ran{false};
    // The async policy forces a real second thread; a deferred call would start only at get(), and
    // the wait below would never see a wake.
    auto result = std::async(std::launch::async, [&] {
        return queue.Invoke([&] {
            ran = true;
            return static_cast<HRESULT>(42);
        });
    });
    // The wake is the sign that the command has arrived; RunPending called earlier could find
    // nothing to run and leave the caller waiting.
    ASSERT_TRUE(WaitUntil([&] { return counts.wakes > 0; }));
    EXPECT_FALSE(ran) << "only the loop runs it";
    queue.RunPending();
    EXPECT_EQ(result.get(), static_cast<HRESULT>(42));
    EXPECT_TRUE(ran);
    EXPECT_EQ(counts.published, 1) << "published before the caller goes on";
}

TEST(CommandQueue, FromACallbackItRunsAfterTheStepAndAfterTheEndNothingRuns) {
    Counts counts;
    CommandQueue queue([&counts] { ++counts.wakes; }, [&counts] { ++counts.published; });
    queue.Begin();
    int runs = 0;
    queue.EnterCallbacks();
    // S_FALSE tells the caller that the command was put off, so its own result is not available.
    EXPECT_EQ(queue.Invoke([&] {
        ++runs;
        return S_OK;
    }),
              S_FALSE);
    queue.LeaveCallbacks();
    EXPECT_EQ(runs, 0);
    queue.RunPending();
    EXPECT_EQ(runs, 1);

    auto waiting = std::async(std::launch::async, [&] {
        return queue.Invoke([&] {
            ++runs;
            return S_OK;
        });
    });
    ASSERT_TRUE(WaitUntil([&] { return counts.wakes > 0; }));
    queue.End();
    EXPECT_EQ(waiting.get(), E_ABORT) << "a waiting caller is let go";
    // After End even the loop's own thread is refused, unlike before Begin, when commands run
    // directly.
    EXPECT_EQ(queue.Invoke([] { return S_OK; }), E_ABORT);
    EXPECT_FALSE(queue.Running());
    // The count stays at 1, so the command that was waiting was dropped, not run late.
    EXPECT_EQ(runs, 1);
}

} // namespace
