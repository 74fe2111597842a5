/*
 * Pins down how events keep or give up their signal, and how calendar time becomes a count of 100
 * ns ticks.
 */
#include "Platform/Event.h"
#include "Platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(PlatformEvent, ManualResetStaysSignalledUntilReset) {
    Platform::Event ev(true, false);
    EXPECT_FALSE(ev.IsSet());
    ev.Set();
    EXPECT_TRUE(ev.IsSet());
    EXPECT_TRUE(ev.IsSet());
    ev.Reset();
    EXPECT_FALSE(ev.IsSet());
}

TEST(PlatformEvent, AutoResetReleasesOneWaitOrPoll) {
    Platform::Event ev(false, true);
    // With auto reset even a poll uses up the signal, so the same call made again sees false.
    EXPECT_TRUE(ev.IsSet());
    EXPECT_FALSE(ev.IsSet());
    ev.Set();
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_FALSE(ev.WaitFor(10));
}

TEST(PlatformEvent, WaitWakesOnSetFromAnotherThread) {
    Platform::Event ev(true, false);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ev.Set();
    });
    EXPECT_TRUE(ev.WaitFor(5000));
    // The thread holds ev by reference, so it must end before ev goes out of scope.
    t.join();
}

TEST(PlatformTime, FileTimeCountsFromTheYear1601) {
    SYSTEMTIME zero = Platform::FileTimeZero();
    EXPECT_EQ(Platform::SystemTimeToFileTime(zero), 0);
    EXPECT_EQ(zero.wDayOfWeek, 1);
    // 1970-01-01 is 11644473600 s after 1601-01-01.
    SYSTEMTIME epoch{1970, 1, 4, 1, 0, 0, 0, 0};
    EXPECT_EQ(Platform::SystemTimeToFileTime(epoch), 116444736000000000LL);
    SYSTEMTIME leap{2024, 3, 5, 1, 0, 0, 0, 0};
    SYSTEMTIME beforeLeap{2024, 2, 3, 28, 0, 0, 0, 0};
    // 2024 is a leap year: February 28 to March 1 is two days, 1,728,000,000,000 ticks.
    EXPECT_EQ(Platform::SystemTimeToFileTime(leap) - Platform::SystemTimeToFileTime(beforeLeap), 2LL * 86400 * 10000000);
}
