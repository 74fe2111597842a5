// Ten parts at once, paused part-way and started again in the same engine: the file is
// byte-exact and its MD5 is checked.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

// Widens byte by byte without decoding, so it suits only ASCII text such as the URL and the hex
// digest here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(EnginePauseResumeTest, TenPartsPausedAndResumedAreByteExactWithTheirMd5) {
    constexpr uint64_t kSize = 44u * 1024 * 1024 + 999;  // eleven 4 MiB blocks: ten parts at work
    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    server.AddFile("/ten.bin", kSize, 9);
    // The throttle keeps the transfer running long enough for the pause to land part-way.
    server.SetStandingFault("/ten.bin", Fault::Make(Fault::RateLimit, 1024 * 1024));
    ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 10));
    uint32_t id = 0;
    const std::wstring strMd5 = Wide(ContentMd5(9, kSize));
    ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url("/ten.bin")).c_str(), strMd5.c_str(), L"ten.bin", &id));
    ASSERT_TRUE(cb.WaitForTask(EVT_TASK_READY, id));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForCount(EVT_PROGRESS, 30));

    ASSERT_EQ(S_OK, engine->PauseTask(id));
    Notification paused;
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id, &paused));
    EXPECT_EQ(S_OK, paused.hr);
    EXPECT_EQ(TASK_STATUS_PAUSE, TaskUInt32(engine.get(), id, PROP_STATUS));
    size_t nRanges = 0;
    // Both ends are inclusive, so this skips ranges of one or two bytes: 0-1 gives 1 > 1, which is
    // false.
    for (const RequestRecord& r : server.Requests()) nRanges += r.hasRange && r.rangeEnd > r.rangeStart + 1;
    EXPECT_GE(nRanges, 10u) << "every part asked for its own block";

    server.SetStandingFault("/ten.bin", Fault());
    // Must come before the restart, so that the sum below counts only the second start's requests.
    server.ClearRequests();
    ASSERT_EQ(S_OK, engine->StartTask(id));
    Notification done;
    ASSERT_TRUE(cb.WaitFor([id](const Notification& e) {
        // Any status from COMPLETE upwards ends the wait, so a different outcome fails the next
        // check with its details instead of timing out.
        return e.nEvent == EVT_STATUS_CHANGED && e.nParam1 == id && e.nParam2 >= TASK_STATUS_COMPLETE;
    }, &done, std::chrono::seconds(120)));
    EXPECT_EQ(TASK_STATUS_COMPLETE, done.nParam2) << Describe(done);
    EXPECT_TRUE(cb.WaitForTask(EVT_MD5_END, id)) << "the digest was checked";
    uint64_t nAsked = 0;
    for (const RequestRecord& r : server.Requests()) {
        // 0-4194303 counts as 4194304 bytes; the guard keeps a negative difference from wrapping
        // to a huge unsigned value.
        if (r.hasRange && r.rangeEnd >= r.rangeStart) nAsked += static_cast<uint64_t>(r.rangeEnd - r.rangeStart + 1);
    }
    EXPECT_LT(nAsked, kSize) << "the second start fetched only what was missing";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 44 MiB buffers on a mismatch.
    EXPECT_TRUE(ReadFileBytes(dir.path() + "/ten.bin") == ContentBytes(9, 0, kSize)) << "the file differs";
    // Released explicitly because the destructor would run only after the logger reset.
    engine.Reset();
    ResetLoggerForTest();
}

}  // namespace
