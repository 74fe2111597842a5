// The plan of blocks: the layout Start makes, the hand-out of further blocks, part
// states, and the free-space rules, with parts that never reach the network.
#include "CZQDownloader/MultiBlockDownloader.h"

#include "DownloaderTestUtil.h"
#include "MBDownloadPartTestPeer.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

constexpr int64_t k10MiB = 10 * kMiB;

class PlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
    }
    void TearDown() override { ResetLoggerForTest(); }

    // Parts as a plan over a 10 MiB file would make them, never started.
    void AddIdleParts(MultiBlockDownloader& dd, uint32_t nParts) {
        for (uint32_t i = 0; i < nParts; ++i) {
            MultiBlockDownloaderTestPeer::AddIdlePart(dd, i, i * kBlock, i * kBlock + kBlock - 1);
        }
    }

    TestServices services;
    DebugCapture log;
    TempDir dir;
    NotifyRecorder notes;
};

TEST_F(PlanTest, TwoPartsTakeTheRemainingBlocksInFileOrder) {
    MultiBlockDownloader d(1, 2);
    CZQDownloadTaskInfo& rec = *d.TaskInfo();
    rec.SetFileSize(k10MiB);
    rec.SetSupportPartial(true);
    rec.WriteFromList()[0] = 0;
    rec.WriteFromList()[1] = kBlock;
    rec.SetCurrPosition(2 * kBlock - 1);
    AddIdleParts(d, 2);
    rec.WriteOffsetList()[0] = kBlock;
    rec.WriteOffsetList()[1] = kBlock;

    // Part 1 finishes first and gets the last (short) block.
    MultiBlockDownloader::OnPartEvent(PART_EVT_NEXT_BLOCK, 1, 0, &d);
    MBDownloadPart& p1 = *MultiBlockDownloaderTestPeer::Parts(d)[1];
    EXPECT_TRUE(MBDownloadPartTestPeer::HasNextBlock(p1));
    EXPECT_EQ(2 * kBlock, p1.BlockStart());
    EXPECT_EQ(k10MiB - 1, p1.BlockEnd());
    EXPECT_EQ(2 * kBlock, rec.WriteFromList()[1].load());
    EXPECT_EQ(k10MiB - 1, rec.GetCurrPosition());
    EXPECT_EQ(kBlock, rec.GetCompleteBytes());
    EXPECT_EQ(0, rec.WriteOffsetList()[1].load());

    // Part 0 then has no more work and keeps its count.
    MultiBlockDownloader::OnPartEvent(PART_EVT_NEXT_BLOCK, 0, 0, &d);
    MBDownloadPart& p0 = *MultiBlockDownloaderTestPeer::Parts(d)[0];
    EXPECT_FALSE(MBDownloadPartTestPeer::HasNextBlock(p0));
    EXPECT_EQ(0, p0.BlockStart());
    EXPECT_EQ(0, p0.BlockEnd());
    EXPECT_EQ(kBlock, rec.WriteOffsetList()[0].load());
    EXPECT_EQ(kBlock, rec.GetCompleteBytes());
    EXPECT_EQ(0, rec.WriteFromList()[0].load());

    // Part 1, done with the last block, gets nothing either; the bytes written are always
    // the finished total plus the counts.
    rec.WriteOffsetList()[1] = k10MiB - 2 * kBlock;
    MultiBlockDownloader::OnPartEvent(PART_EVT_NEXT_BLOCK, 1, 0, &d);
    EXPECT_FALSE(MBDownloadPartTestPeer::HasNextBlock(p1));
    EXPECT_EQ(k10MiB, rec.GetCompleteBytes() + rec.WriteOffsetList()[0] + rec.WriteOffsetList()[1]);
}

TEST_F(PlanTest, NoBlockIsHandedOutWhileStopping) {
    MultiBlockDownloader d(1, 2);
    CZQDownloadTaskInfo& rec = *d.TaskInfo();
    rec.SetFileSize(k10MiB);
    rec.SetCurrPosition(2 * kBlock - 1);
    AddIdleParts(d, 2);
    rec.WriteOffsetList()[0] = kBlock;
    MultiBlockDownloaderTestPeer::Parts(d)[0]->SetHasNextBlock(true);
    MultiBlockDownloaderTestPeer::SetStopping(d);
    MultiBlockDownloader::OnPartEvent(PART_EVT_NEXT_BLOCK, 0, 0, &d);
    EXPECT_FALSE(MBDownloadPartTestPeer::HasNextBlock(*MultiBlockDownloaderTestPeer::Parts(d)[0]));
    EXPECT_EQ(0, MultiBlockDownloaderTestPeer::Parts(d)[0]->BlockStart());
    EXPECT_EQ(kBlock - 1, MultiBlockDownloaderTestPeer::Parts(d)[0]->BlockEnd());
    EXPECT_EQ(2 * kBlock - 1, rec.GetCurrPosition());
    EXPECT_EQ(0, rec.GetCompleteBytes());
    EXPECT_EQ(kBlock, rec.WriteOffsetList()[0].load());
}

// -1 until every part has reported, then how many got further than a failed file
// position; an index out of range or an event without a downloader changes nothing.
TEST_F(PlanTest, PartStates) {
    MultiBlockDownloader d(1, 3);
    AddIdleParts(d, 3);
    EXPECT_EQ(-1, d.SetPartState(3, PartState::HeadReceived));
    EXPECT_EQ(-1, d.SetPartState(-1, PartState::HeadReceived));
    EXPECT_EQ(-1, d.SetPartState(0, PartState::HeadReceived));
    EXPECT_EQ(-1, d.SetPartState(1, PartState::FilePositionFailed));
    EXPECT_EQ(2, d.SetPartState(2, PartState::SendReceiveFailed));
    MultiBlockDownloader::OnPartEvent(PART_EVT_STATE, 1, static_cast<int64_t>(PartState::HeadReceived), &d);
    MultiBlockDownloader::OnPartEvent(PART_EVT_STATE, 1, 1, nullptr);  // no context: nothing
    EXPECT_EQ(3, d.SetPartState(0, PartState::HeadReceived)) << "part 1's event counts";
    EXPECT_EQ(-1, d.SetPartState(2, PartState::None));
}

// A fresh plan for 10 MiB over 4 parts, stopped by the free-space check before any part
// runs; the second Start takes the restart path with its 40 MiB margin.
TEST_F(PlanTest, FreshPlanLayoutAndFreeSpaceRules) {
    TestHttpServer server;
    server.AddFile("/f.bin", k10MiB, 3);
    MultiBlockDownloader d(1, 4);
    ASSERT_EQ(S_OK, d.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
    server.ClearRequests();
    services.freeBytes = k10MiB - 1;
    EXPECT_EQ(E_MBD_NO_DISK_SPACE, d.Start());
    EXPECT_TRUE(log.Contains(L"Free 10485759, Total 10485760"));
    EXPECT_TRUE(log.Contains(L"[TAVRE][MultiBlockDownloader][MultiBlockDownloader::Start]:[ERROR] E_MBD_NO_DISK_SPACE!"));
    EXPECT_TRUE(log.Contains(L"Temp path \"" + dir.wpath() + L"/f.tmp\" exist=1"));

    CZQDownloadTaskInfo& rec = *d.TaskInfo();
    const int64_t starts[] = {0, kBlock, 2 * kBlock, 3 * kBlock};
    const int64_t ends[] = {kBlock - 1, 2 * kBlock - 1, k10MiB - 1, k10MiB - 1};
    ASSERT_EQ(4u, MultiBlockDownloaderTestPeer::Parts(d).size());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i], MultiBlockDownloaderTestPeer::Parts(d)[i]->BlockStart());
        EXPECT_EQ(ends[i], MultiBlockDownloaderTestPeer::Parts(d)[i]->BlockEnd());
        EXPECT_EQ(starts[i], rec.WriteFromList()[i].load());
    }
    EXPECT_EQ(k10MiB - 1, rec.GetCurrPosition());
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_WAITING), rec.GetStatus());
    EXPECT_TRUE(server.Requests().empty());

    // Restart: the rest of the file (all of it) plus 40 MiB.
    const int64_t i64Need = k10MiB + 40 * kMiB;
    log.Clear();
    services.freeBytes = i64Need - 1;
    EXPECT_EQ(E_MBD_NO_DISK_SPACE, d.Start());
    EXPECT_TRUE(log.Contains(L"Restart!"));
    EXPECT_TRUE(log.Contains(L"Free 52428799, Request 52428800"));
    services.freeBytes = -1;
    EXPECT_EQ(E_ACCESSDENIED, d.Start());
    EXPECT_TRUE(log.Contains(L"[ERROR]GetDiskFreeSpaceEx failed!, dwErrorCode = 00000005"));
    EXPECT_TRUE(server.Requests().empty());

    services.freeBytes = i64Need;
    EXPECT_EQ(S_OK, d.Start());
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), rec.GetStatus());
    d.Abort();
}

// A resumed plan takes each part's block start from the record; a record whose block
// starts are fewer than its counts cannot be planned.
TEST_F(PlanTest, ResumedPlanUsesRecordedBlockStarts) {
    TestHttpServer server;
    server.AddFile("/f.bin", k10MiB, 3);
    struct Case {
        const char* name;
        std::vector<int64_t> from, offset;
        HRESULT hr;
    };
    // Blocks 0 and 2 held by the parts, block 1 finished.
    const Case cases[] = {
        {"resume", {2 * kBlock, 0}, {1000, 0}, E_MBD_NO_DISK_SPACE},
        {"short WriteFrom", {2 * kBlock}, {1000, 0}, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiBlockDownloader d(1, 2);
        CZQDownloadTaskInfo& rec = *d.TaskInfo();
        rec.SetPartLists(c.offset, c.from);
        rec.SetCurrPosition(k10MiB - 1);
        rec.SetCompleteBytes(kBlock);
        ASSERT_EQ(S_OK, d.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        // Counts stay only with a file that holds them.
        WriteFileBytes(dir.path() + "/f.tmp", std::string(static_cast<size_t>(2 * kBlock + 1000), 'x'));
        services.freeBytes = 0;
        EXPECT_EQ(c.hr, d.Start());
        if (FAILED(c.hr) && c.hr != E_MBD_NO_DISK_SPACE) continue;
        ASSERT_EQ(2u, MultiBlockDownloaderTestPeer::Parts(d).size());
        EXPECT_EQ(2 * kBlock, MultiBlockDownloaderTestPeer::Parts(d)[0]->BlockStart());
        EXPECT_EQ(k10MiB - 1, MultiBlockDownloaderTestPeer::Parts(d)[0]->BlockEnd());
        EXPECT_EQ(0, MultiBlockDownloaderTestPeer::Parts(d)[1]->BlockStart());
        EXPECT_EQ(kBlock - 1, MultiBlockDownloaderTestPeer::Parts(d)[1]->BlockEnd());
        EXPECT_EQ(k10MiB - 1, rec.GetCurrPosition());
        EXPECT_EQ(kBlock + 1000, rec.GetDownloadedBytes());
    }
}

// A target the OS cannot name fails before any file is touched.
TEST_F(PlanTest, PathPastTheSystemLimitFailsCleanly) {
    TestHttpServer server;
    server.AddFile("/f.bin", 5000);
    MultiBlockDownloader d(1, 2);
    ASSERT_EQ(S_OK, d.CreateConnection(Wide(server.Url("/f.bin")).c_str()));
    d.TaskInfo()->SetFileSize(5000);
    d.TaskInfo()->SetSupportPartial(true);
    std::wstring strFolder = dir.wpath();
    while (Platform::NativePath(strFolder).size() < Platform::MaxNativePathBytes()) strFolder += L"/" + std::wstring(200, L'x');
    MultiBlockDownloaderTestPeer::SetNames(d, strFolder + L"/f.bin", strFolder + L"/f");
    EXPECT_EQ(HRESULT_FROM_WIN32(ENAMETOOLONG), d.Start());
    EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(d).empty());
    wchar_t szLine[64];
    std::swprintf(szLine, 64, L"[ERROR]Path too long, hr = %.8X", static_cast<unsigned>(HRESULT_FROM_WIN32(ENAMETOOLONG)));
    EXPECT_TRUE(log.Contains(szLine)) << "80070024 on Linux: the C library's ENAMETOOLONG";
    EXPECT_FALSE(Platform::PathFileExists(dir.wpath() + L"/" + std::wstring(200, L'x')));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PlanTest, NothingToDownloadForAnEmptyFile) {
    TestHttpServer server;
    server.AddFile("/empty.bin", 0);
    MultiBlockDownloader d(1, 4);
    EXPECT_TRUE(SUCCEEDED(d.InitDownload(Wide(server.Url("/empty.bin")).c_str(), dir.wpath().c_str(), L"x.bin", L"")));
    EXPECT_EQ(0, d.TaskInfo()->GetFileSize());
    EXPECT_EQ(E_MBD_NOTHING_TO_DOWNLOAD, d.Start());
    EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(d).empty());
}

// A Content-Range total of "*" is no size of 0: the second try, without ranges, finds it.
TEST_F(PlanTest, AnAsteriskTotalIsNoEmptyFile) {
    TestHttpServer server;
    server.AddFile("/star.bin", 5000);
    server.PushFault("/star.bin", Fault::Make(Fault::StarTotal));
    MultiBlockDownloader d(1, 4);
    EXPECT_TRUE(SUCCEEDED(d.InitDownload(Wide(server.Url("/star.bin")).c_str(), dir.wpath().c_str(), L"x.bin", L"")));
    EXPECT_EQ(5000, d.TaskInfo()->GetFileSize());
    EXPECT_FALSE(d.TaskInfo()->GetSupportPartial());
}

}  // namespace
