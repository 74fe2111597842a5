// The data path's options: runs of blocks in one request (the ranges the parts ask for,
// resuming from a record saved part-way through runs) and the probe's answer read by the
// first part.
#include "CZQDownloader/MultiBlockDownloader.h"
#include "CZQDownloader/TaskObjectJson.h"

#include "DownloaderTestUtil.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kSeed = 31;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

class DataPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
    }
    void TearDown() override {
        d.reset();
        ResetLoggerForTest();
    }
    static DataPathOptions Runs(bool bRuns) {
        DataPathOptions options;
        options.bBlockRuns = bRuns;
        return options;
    }
    MultiBlockDownloader& Make(uint32_t nParts, const DataPathOptions& options) {
        d.reset();
        notes.Clear();
        d = std::make_unique<MultiBlockDownloader>(1, nParts);
        d->SetNotify(&NotifyRecorder::Callback, nullptr);
        d->SetDataPath(options);
        return *d;
    }
    // Probed; the probe's request is forgotten unless bKeepProbe.
    MultiBlockDownloader& MakeReady(int64_t i64Size, uint32_t nParts, const DataPathOptions& options = Runs(true),
                                    bool bKeepProbe = false) {
        server.AddFile("/f.bin", static_cast<uint64_t>(i64Size), kSeed);
        MultiBlockDownloader& dd = Make(nParts, options);
        EXPECT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        if (!bKeepProbe) server.ClearRequests();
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
TEST_F(DataPathTest, EachRunIsOneRequest) {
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
TEST_F(DataPathTest, ARecordSavedMidRunResumesExactly) {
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
        MultiBlockDownloader& second = Make(2, Runs(bRunsOnResume));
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


// The probe asks for the first block; the first part reads its answer, so a small file
// takes one request and a larger one asks only for what follows it. Where the server
// sends the whole file, that answer is the one stream. A start that does not make a fresh
// plan right away leaves the answer unused.
TEST_F(DataPathTest, TheProbesAnswerFeedsTheFirstPart) {
    const struct {
        const char* what;
        int64_t i64Size;
        uint32_t nParts;
        Fault standing;
        bool bPauseFirst;
        Ranges want;  // every GET, the probe's first; -1 ends: no Range header
    } cases[] = {
        {"a small file", 256 * 1024, 4, Fault(), false, {{0, kBlock - 1}}},
        {"three blocks", 10 * kMiB, 2, Fault(), false,
         {{0, kBlock - 1}, {kBlock, 2 * kBlock - 1}, {2 * kBlock, 10 * kMiB - 1}}},
        {"a server without ranges", 3 * kMiB, 4, Fault::Make(Fault::NoRangeSupport), false, {{0, kBlock - 1}}},
        {"paused before the start", 256 * 1024, 4, Fault(), true, {{0, kBlock - 1}, {0, 256 * 1024 - 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir.path() + "/f.bin").c_str());
        server.SetStandingFault("/f.bin", c.standing);
        server.ClearRequests();
        DataPathOptions options;
        options.bProbeIsFirstRequest = true;
        MultiBlockDownloader& dd = MakeReady(c.i64Size, c.nParts, options, true);
        if (c.bPauseFirst) {
            ASSERT_EQ(S_OK, dd.Pause());
        }
        ASSERT_EQ(S_OK, dd.Start());
        ExpectExact(c.i64Size);
        EXPECT_EQ(c.i64Size, notes.ProgressSum());
        Ranges got;
        for (const RequestRecord& r : server.Requests()) {
            if (r.method == "GET") got.emplace_back(r.rangeStart, r.rangeEnd);
        }
        ASSERT_FALSE(got.empty());
        std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(c.want, got);
        server.SetStandingFault("/f.bin", Fault());
    }
}

// An answer that breaks off is retried like any other: from the first missing byte.
TEST_F(DataPathTest, AProbesAnswerCutShortIsContinued) {
    constexpr int64_t kSize = 3 * kMiB;
    DataPathOptions options;
    options.bProbeIsFirstRequest = true;
    server.AddFile("/f.bin", kSize, kSeed);
    server.PushFault("/f.bin", Fault::Make(Fault::DropAfter, 100000));
    MultiBlockDownloader& dd = Make(2, options);
    ASSERT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
    ASSERT_EQ(S_OK, dd.Start());
    ExpectExact(kSize);
    EXPECT_EQ(kSize, notes.ProgressSum());
    const std::vector<RequestRecord> requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_GE(requests[1].rangeStart, 65536);
    EXPECT_LE(requests[1].rangeStart, 100000);
}


#ifndef _WIN32
// In memory a new download's reservation would write zeros over the whole size: with no
// zero-fill only the size is set, before any byte arrives.
TEST_F(DataPathTest, NoZeroFillSetsOnlyTheSizeInMemory) {
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) GTEST_SKIP() << "no tmpfs at /dev/shm";
    constexpr int64_t kSize = 10 * kMiB;
    server.AddFile("/f.bin", kSize, kSeed);
    server.SetStandingFault("/f.bin", Fault::MakeStall(20000));
    for (const bool bNoZeroFill : {false, true}) {
        SCOPED_TRACE(bNoZeroFill ? "no zero-fill" : "reserved");
        char szFolder[] = "/dev/shm/tavre-datapath-XXXXXX";
        ASSERT_NE(mkdtemp(szFolder), nullptr);
        const std::string strFolder = szFolder;
        DataPathOptions options;
        options.bNoZeroFill = bNoZeroFill;
        MultiBlockDownloader& dd = Make(2, options);
        ASSERT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), Wide(strFolder).c_str(), L"f.bin", L""));
        ASSERT_EQ(S_OK, dd.Start());
        struct stat st {};
        ASSERT_EQ(0, stat((strFolder + "/f.tmp").c_str(), &st));
        EXPECT_EQ(kSize, st.st_size);
        EXPECT_EQ(st.st_blocks * 512 >= kSize, !bNoZeroFill) << st.st_blocks;
        ASSERT_EQ(S_OK, dd.Abort());
        d.reset();
        std::filesystem::remove_all(strFolder);
    }
}
#endif

}  // namespace
