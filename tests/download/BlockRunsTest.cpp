// Runs of blocks in one request: the ranges the parts ask for, and resuming from a record
// saved part-way through runs.
#include "CZQDownloader/MultiBlockDownloader.h"
#include "CZQDownloader/TaskObjectJson.h"

#include "DownloaderTestUtil.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kSeed = 31;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

class BlockRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
    }
    void TearDown() override {
        d.reset();
        ResetLoggerForTest();
    }
    MultiBlockDownloader& Make(uint32_t nParts, bool bRuns) {
        d.reset();
        notes.Clear();
        d = std::make_unique<MultiBlockDownloader>(1, nParts);
        d->SetNotify(&NotifyRecorder::Callback, nullptr);
        DataPathOptions options;
        options.bBlockRuns = bRuns;
        d->SetDataPath(options);
        return *d;
    }
    MultiBlockDownloader& MakeReady(int64_t i64Size, uint32_t nParts, bool bRuns = true) {
        server.AddFile("/f.bin", static_cast<uint64_t>(i64Size), kSeed);
        MultiBlockDownloader& dd = Make(nParts, bRuns);
        EXPECT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        server.ClearRequests();
        return dd;
    }
    void ExpectExact(int64_t i64Size) {
        Note note{};
        ASSERT_TRUE(notes.WaitForStatus(&note));
        EXPECT_EQ(TASK_STATUS_COMPLETE, note.nValue) << std::hex << note.hr;
        EXPECT_TRUE(ReadFileBytes(dir.path() + "/f.bin") == ContentBytes(kSeed, 0, static_cast<size_t>(i64Size)))
            << "target differs from the served file";
    }
    // The parts' ranged requests (the probe asks for 0-1), in file order.
    Ranges PartRanges() const {
        Ranges vec;
        for (const RequestRecord& r : server.Requests()) {
            if (r.method != "GET" || (r.hasRange && r.rangeStart == 0 && r.rangeEnd == 1)) continue;
            vec.emplace_back(r.rangeStart, r.rangeEnd);
        }
        std::sort(vec.begin(), vec.end());
        return vec;
    }

    TestServices services;
    DebugCapture log;
    TempDir dir;
    TestHttpServer server;
    NotifyRecorder notes;
    std::unique_ptr<MultiBlockDownloader> d;
};

// The first blocks stay single; after them the rest is shared out over the parts, at
// least a block and at most four per request.
TEST_F(BlockRunsTest, EachRunIsOneRequest) {
    const struct {
        int64_t i64Size;
        uint32_t nParts;
        Ranges want;
    } cases[] = {
        {1500, 4, {{0, 1499}}},
        {9 * kMiB, 4, {{0, kBlock - 1}, {kBlock, 2 * kBlock - 1}, {2 * kBlock, 9 * kMiB - 1}}},
        {11 * kMiB, 2, {{0, kBlock - 1}, {kBlock, 2 * kBlock - 1}, {2 * kBlock, 11 * kMiB - 1}}},
        // After the first two blocks: the longest run, half the rest, then single blocks.
        {48 * kMiB, 2, {{0, kBlock - 1}, {kBlock, 2 * kBlock - 1}, {8 * kMiB, 24 * kMiB - 1},
                        {24 * kMiB, 36 * kMiB - 1}, {36 * kMiB, 42 * kMiB - 1}, {42 * kMiB, 46 * kMiB - 1},
                        {46 * kMiB, 48 * kMiB - 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i64Size << " bytes, " << c.nParts << " parts");
        MultiBlockDownloader& dd = MakeReady(c.i64Size, c.nParts);
        ASSERT_EQ(S_OK, dd.Start());
        ExpectExact(c.i64Size);
        EXPECT_EQ(c.want, PartRanges());
        EXPECT_EQ(c.i64Size, notes.ProgressSum());
        EXPECT_EQ(c.i64Size - 1, dd.TaskInfo()->GetCurrPosition());
    }
}

// A record saved while runs are under way holds each run's end: resumed with runs, only
// the missing bytes are asked for; resumed without them, the plan it cannot trust starts
// over, still exact.
TEST_F(BlockRunsTest, ARecordSavedMidRunResumesExactly) {
    constexpr int64_t kSize = 20 * kMiB + 12345;
    for (const bool bRunsOnResume : {true, false}) {
        SCOPED_TRACE(bRunsOnResume ? "resumed with runs" : "resumed without runs");
        std::remove((dir.path() + "/f.bin").c_str());
        server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 3 * kMiB));
        MultiBlockDownloader& first = MakeReady(kSize, 2);
        ASSERT_EQ(S_OK, first.Start());
        // Past the first blocks, into the runs.
        ASSERT_TRUE(WaitUntil([&] { return first.TaskInfo()->GetDownloadedBytes() >= 2 * kBlock + 2 * kMiB; }));
        ASSERT_EQ(S_OK, first.Pause());
        server.SetStandingFault("/f.bin", Fault());
        Json::Value saved;
        WriteTaskObject(saved, *first.TaskInfo());
        ASSERT_TRUE(saved.isMember("WriteTo"));
        // The first run after the blocks holds half the rest, recorded with its end.
        const int64_t i64Run = ((kSize - 2 * kBlock) / 2 + 65535) / 65536 * 65536;
        bool bRunSaved = false;
        for (Json::ArrayIndex i = 0; i < 2; ++i) {
            bRunSaved = bRunSaved || (saved["WriteFrom"][i].asString() == std::to_string(2 * kBlock) &&
                                      saved["WriteTo"][i].asString() == std::to_string(2 * kBlock + i64Run - 1));
        }
        EXPECT_TRUE(bRunSaved) << saved.toStyledString();
        Ranges missing;
        for (Json::ArrayIndex i = 0; i < 2; ++i) {
            const int64_t i64From = std::stoll(saved["WriteFrom"][i].asString());
            const int64_t i64Count = std::stoll(saved["WriteOffset"][i].asString());
            const int64_t i64To = std::stoll(saved["WriteTo"][i].asString());
            missing.emplace_back(i64From + i64Count, i64To >= 0 ? i64To : i64From + kBlock - 1);
        }

        server.ClearRequests();
        MultiBlockDownloader& second = Make(2, bRunsOnResume);
        ReadTaskObject(saved, *second.TaskInfo());
        ASSERT_EQ(S_OK, second.Start());
        ExpectExact(kSize);
        if (bRunsOnResume) {
            // The parts' rests first, then only what was never handed out.
            const int64_t i64Cursor = std::stoll(saved["CurrPosition"].asString());
            std::sort(missing.begin(), missing.end());
            Ranges rests;
            for (const auto& r : PartRanges()) {
                if (r.first <= i64Cursor) rests.push_back(r);
            }
            EXPECT_EQ(missing, rests);
        } else {
            EXPECT_TRUE(log.Contains(L"do not form a plan"));
            EXPECT_EQ(0, PartRanges().front().first);
        }
    }
}

}  // namespace
