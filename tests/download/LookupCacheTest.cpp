#include "CZQDownloader/LookupCache.h"

#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <string>

namespace {

LookupCache::Clock::time_point g_now;
LookupCache::Clock::time_point Now() { return g_now; }

class LookupCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = LookupCache::Clock::now();
        cache.SetClockForTest(&Now);
    }
    static void Advance(std::chrono::milliseconds ms) { g_now += ms; }

    TestServices services;
    LookupCache cache;
};

// One lookup a second for a host, however many downloads go to it.
TEST_F(LookupCacheTest, GoodAnswersServeForASecond) {
    EXPECT_TRUE(cache.ResolveHost(services, "127.0.0.1"));
    EXPECT_TRUE(cache.IsConnected(services));
    Advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(cache.ResolveHost(services, "127.0.0.1"));
    EXPECT_EQ(1u, services.Resolved().size());
    services.connected = false;  // the kept answer still serves
    EXPECT_TRUE(cache.IsConnected(services));

    Advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cache.IsConnected(services));
    EXPECT_TRUE(cache.ResolveHost(services, "127.0.0.1"));
    EXPECT_EQ(2u, services.Resolved().size());
    EXPECT_TRUE(cache.ResolveHost(services, "localhost"));  // each name its own
    EXPECT_EQ(3u, services.Resolved().size());
}

// A failure is asked again at once: a network that comes back is seen by the next download.
TEST_F(LookupCacheTest, FailuresAreNeverKept) {
    services.SetUnresolvable("nowhere.invalid");
    EXPECT_FALSE(cache.ResolveHost(services, "nowhere.invalid"));
    EXPECT_FALSE(cache.ResolveHost(services, "nowhere.invalid"));
    EXPECT_EQ(2u, services.Resolved().size());
    EXPECT_FALSE(cache.ResolveHost(services, ""));

    services.connected = false;
    EXPECT_FALSE(cache.IsConnected(services));
    services.connected = true;
    EXPECT_TRUE(cache.IsConnected(services));
}

}  // namespace
