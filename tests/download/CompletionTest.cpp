// The end of a download without the network: completion check over parts that are
// constructed but never started, the MD5 check and its progress, the rename.
#include "CZQDownloader/MultiBlockDownloader.h"

#include "DownloaderTestUtil.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <thread>

namespace {

// Holds a downloader that reports as id 3 and whose files lie in a temporary directory. Tests put
// the finished data in f.tmp, set the part results by hand, and then call the completion code
// directly or through OnPartEvent, as a part would.
class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        d.SetNotify(&NotifyRecorder::Callback, nullptr);
        MultiBlockDownloaderTestPeer::SetNames(d, dir.wpath() + L"/f.bin", dir.wpath() + L"/f");
    }
    void TearDown() override { ResetLoggerForTest(); }

    // Parts as the plan makes them, never initialised nor started.
    void AddParts(uint32_t nParts) {
        for (uint32_t i = 0; i < nParts; ++i) {
            // Both ends of the range are inclusive: part 1 covers kBlock to 2 * kBlock - 1.
            MultiBlockDownloaderTestPeer::AddIdlePart(d, i, i * kBlock, i * kBlock + kBlock - 1);
        }
    }
    // The file of a finished download, and a record that counts every byte of it (a
    // rename needs both).
    void WriteTemp(uint64_t nSize) {
        WriteFileBytes(dir.path() + "/f.tmp", ContentBytes(5, 0, nSize));
        d.TaskInfo()->SetFileSize(static_cast<int64_t>(nSize));
        // The whole size goes into the first slot, whatever the number of parts, since the sum is
        // what has to match the file size.
        d.TaskInfo()->WriteOffsetList()[0] = static_cast<int64_t>(nSize);
    }
    std::string Temp() const { return dir.path() + "/f.tmp"; }
    std::string Target() const { return dir.path() + "/f.bin"; }

    TestServices services;
    DebugCapture log;
    TempDir dir;
    NotifyRecorder notes;
    // Declared last, so it is destroyed first, while the directory, the recorder and the services
    // still exist.
    MultiBlockDownloader d{3, 4};
};

// Part 2 is left without a result while the others have succeeded, one of them with S_FALSE. The
// file and its digest are already valid, so the missing result is the only thing that can hold the
// task back.
TEST_F(CompletionTest, NothingIsDecidedWhileAPartRuns) {
    AddParts(4);
    WriteTemp(1500);
    d.TaskInfo()->SetExpectedMD5(Wide(ContentMd5(5, 1500)));
    d.TaskInfo()->SetStatus(TASK_STATUS_DOWNLOADING);
    MultiBlockDownloaderTestPeer::Parts(d)[0]->SetResult(S_OK);
    MultiBlockDownloaderTestPeer::Parts(d)[1]->SetResult(S_FALSE);
    MultiBlockDownloaderTestPeer::Parts(d)[3]->SetResult(S_OK);

    // S_OK here only means that no part has failed. Whether the download is finished shows in the
    // status, which must still be DOWNLOADING.
    EXPECT_EQ(S_OK, d.CheckCompletion());
    EXPECT_TRUE(notes.Notes().empty());
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), d.TaskInfo()->GetStatus());
    // Still zero, so hashing has not begun either.
    EXPECT_EQ(0, d.TaskInfo()->GetMD5CheckedSize());
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));

    // The last part's result then finishes the download.
    MultiBlockDownloaderTestPeer::Parts(d)[2]->SetResult(S_OK);
    EXPECT_EQ(S_OK, d.CheckCompletion());
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_COMPLETE), d.TaskInfo()->GetStatus());
    EXPECT_EQ(ContentBytes(5, 0, 1500), ReadFileBytes(Target()));
    EXPECT_EQ(1u, notes.Notes(EVT_MD5_END).size());
}

// Parts 2 and 3 both fail, with different codes, and the one with the lower index is returned.
// S_FALSE at part 1 comes earlier but is not a failure.
TEST_F(CompletionTest, FirstFailingPartIsTheAnswerAndNothingIsHashed) {
    AddParts(4);
    WriteTemp(1500);
    // The digest matches the file, so a check that ran by mistake would pass and rename it; the
    // assertions below would then notice.
    d.TaskInfo()->SetExpectedMD5(Wide(ContentMd5(5, 1500)));
    MultiBlockDownloaderTestPeer::Parts(d)[0]->SetResult(S_OK);
    MultiBlockDownloaderTestPeer::Parts(d)[1]->SetResult(S_FALSE);
    MultiBlockDownloaderTestPeer::Parts(d)[2]->SetResult(E_MBD_NETWORK_FAILED);
    MultiBlockDownloaderTestPeer::Parts(d)[3]->SetResult(E_ABORT);

    EXPECT_EQ(E_MBD_NETWORK_FAILED, d.CheckCompletion());
    EXPECT_TRUE(notes.Notes().empty());
    EXPECT_FALSE(log.Contains(L"MultiBlockDownloader::MD5Check"));
    EXPECT_TRUE(Platform::PathFileExists(Wide(Temp())));
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
}

// Each part has succeeded and the digest matches, so the stop flag alone accounts for E_ABORT. The
// record stays at DOWNLOADING and the data stays in f.tmp.
TEST_F(CompletionTest, StoppingAnswersAbortAndFinishesNothing) {
    AddParts(4);
    WriteTemp(1500);
    d.TaskInfo()->SetExpectedMD5(Wide(ContentMd5(5, 1500)));
    d.TaskInfo()->SetStatus(TASK_STATUS_DOWNLOADING);
    for (auto& p : MultiBlockDownloaderTestPeer::Parts(d)) p->SetResult(S_OK);
    MultiBlockDownloaderTestPeer::SetStopping(d);
    EXPECT_EQ(E_ABORT, d.CheckCompletion());
    EXPECT_TRUE(notes.Notes().empty());
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), d.TaskInfo()->GetStatus());
    EXPECT_TRUE(Platform::PathFileExists(Wide(Temp())));
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
}

// No digest is set, so the check passes without hashing: it leaves a log line but no MD5 event.
TEST_F(CompletionTest, AllPartsDoneRenamesAndCompletesOnce) {
    AddParts(4);
    WriteTemp(3000);
    d.TaskInfo()->SetStatus(TASK_STATUS_DOWNLOADING);
    for (auto& p : MultiBlockDownloaderTestPeer::Parts(d)) p->SetResult(S_OK);
    MultiBlockDownloaderTestPeer::Parts(d)[2]->SetResult(S_FALSE);  // found complete by InitPart: counts as success

    // The downloader is handed over as the context pointer, the way a part reports. This one call
    // has to run the completion check, rename the file and send the status.
    MultiBlockDownloader::OnPartEvent(PART_EVT_RESULT, 3, S_OK, &d);
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_COMPLETE), d.TaskInfo()->GetStatus());
    EXPECT_EQ(ContentBytes(5, 0, 3000), ReadFileBytes(Target()));
    EXPECT_FALSE(Platform::PathFileExists(Wide(Temp())));
    EXPECT_TRUE(log.Contains(L"m_szMD5 == NULL"));

    // A part reporting later finds the task complete: no second rename, no second report.
    MultiBlockDownloader::OnPartEvent(PART_EVT_RESULT, 1, S_OK, &d);
    // A direct call on a complete task also answers S_OK. The single status event counted below
    // covers all three calls.
    EXPECT_EQ(S_OK, d.CheckCompletion());
    auto status = notes.Notes(EVT_STATUS_CHANGED);
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(3u, status[0].nId);
    EXPECT_EQ(TASK_STATUS_COMPLETE, status[0].nValue);
    EXPECT_EQ(S_OK, status[0].hr);
    EXPECT_TRUE(notes.Notes(EVT_MD5_BEGIN).empty());
}

// The last two parts reporting at the same moment: one MD5 check, one rename, one report.
TEST_F(CompletionTest, TwoLastPartsReportingTogetherFinishOnce) {
    // Repeated because one run may not make the two reports overlap. Each round needs a new
    // downloader, since a completed one ignores later reports.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        notes.Clear();
        auto pd = std::make_unique<MultiBlockDownloader>(3, 2);
        MultiBlockDownloader& dd = *pd;
        dd.SetNotify(&NotifyRecorder::Callback, nullptr);
        MultiBlockDownloaderTestPeer::SetNames(dd, dir.wpath() + L"/r.bin", dir.wpath() + L"/r");
        WriteFileBytes(dir.path() + "/r.tmp", ContentBytes(6, 0, 20000));
        // Removes the target of the round before, so the comparison at the end can only pass
        // through this round's rename.
        std::remove((dir.path() + "/r.bin").c_str());
        dd.TaskInfo()->SetFileSize(20000);
        dd.TaskInfo()->WriteOffsetList()[0] = 20000;
        dd.TaskInfo()->SetExpectedMD5(Wide(ContentMd5(6, 20000)));
        // Both results are set before either thread runs. Each report therefore finds all parts
        // done and could finish the task by itself, which is the case under test.
        for (uint32_t i = 0; i < 2; ++i) MultiBlockDownloaderTestPeer::AddIdlePart(dd, i, 0, 0).SetResult(S_OK);
        std::atomic<bool> go{false};
        auto report = [&](int64_t i) {
            while (!go) std::this_thread::yield();
            MultiBlockDownloader::OnPartEvent(PART_EVT_RESULT, i, S_OK, &dd);
        };
        std::thread a(report, 0), b(report, 1);
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(1u, notes.Notes(EVT_MD5_BEGIN).size());
        EXPECT_EQ(1u, notes.Notes(EVT_MD5_END).size());
        EXPECT_EQ(1u, notes.Notes(EVT_STATUS_CHANGED).size());
        EXPECT_EQ(ContentBytes(6, 0, 20000), ReadFileBytes(dir.path() + "/r.bin"));
    }
}

// What the host hears after the last part: the outcome of the check, never a pause.
TEST_F(CompletionTest, ReportsAfterTheLastPart) {
    // One way for the last part to end. nRenameErrno of 0 lets the rename work, and with bReport
    // false no status event may come at all, so nStatus and hr are not compared.
    struct Case {
        const char* name;
        HRESULT hrLastPart;
        bool bBadDigest;
        int nRenameErrno;
        bool bReport;
        int64_t nStatus;
        HRESULT hr;
    };
    const Case cases[] = {
        {"complete", S_OK, false, 0, true, TASK_STATUS_COMPLETE, S_OK},
        {"md5 mismatch", S_OK, true, 0, true, TASK_STATUS_ERROR, E_MBD_MD5_MISMATCH},
        {"rename fails", S_OK, false, EXDEV, true, TASK_STATUS_ERROR, HRESULT_FROM_WIN32(EXDEV)},
        {"paused part", E_ABORT, false, 0, false, 0, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes.Clear();
        MultiBlockDownloader dd(9, 2);
        dd.SetNotify(&NotifyRecorder::Callback, nullptr);
        MultiBlockDownloaderTestPeer::SetNames(dd, dir.wpath() + L"/c.bin", dir.wpath() + L"/c");
        std::remove((dir.path() + "/c.bin").c_str());
        WriteFileBytes(dir.path() + "/c.tmp", ContentBytes(7, 0, 5000));
        dd.TaskInfo()->SetFileSize(5000);
        dd.TaskInfo()->WriteOffsetList()[0] = 5000;
        dd.TaskInfo()->SetStatus(TASK_STATUS_DOWNLOADING);
        dd.TaskInfo()->SetExpectedMD5(c.bBadDigest ? L"0123456789abcdef0123456789abcdef" : Wide(ContentMd5(7, 5000)));
        // Makes the rename fail with this errno, which comes back wrapped by HRESULT_FROM_WIN32.
        // It is set back to 0 after the report so that it cannot reach the next row.
        services.renameErrno = c.nRenameErrno;
        CZQDownloadTaskInfo& rec = *dd.TaskInfo();
        for (uint32_t i = 0; i < 2; ++i) MultiBlockDownloaderTestPeer::AddIdlePart(dd, i, 0, 0);
        MultiBlockDownloaderTestPeer::Parts(dd)[0]->SetResult(S_OK);
        // The first part always succeeds, so the row's code in the second one decides the outcome.
        MultiBlockDownloaderTestPeer::Parts(dd)[1]->SetResult(c.hrLastPart);
        MultiBlockDownloader::OnPartEvent(PART_EVT_RESULT, 1, c.hrLastPart, &dd);
        services.renameErrno = 0;

        auto status = notes.Notes(EVT_STATUS_CHANGED);
        if (!c.bReport) {
            EXPECT_TRUE(status.empty());
            // A paused part leaves the record at DOWNLOADING, and the loop moves on because there
            // is no event to compare.
            EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), rec.GetStatus());
            continue;
        }
        ASSERT_EQ(1u, status.size());
        EXPECT_EQ(9u, status[0].nId);
        EXPECT_EQ(c.nStatus, status[0].nValue);
        EXPECT_EQ(c.hr, status[0].hr);
        const bool bComplete = c.nStatus == TASK_STATUS_COMPLETE;
        // For the failing rows this only requires that the record is not COMPLETE; the exact error
        // is checked in the event above.
        EXPECT_EQ(bComplete, rec.GetStatus() == static_cast<uint32_t>(TASK_STATUS_COMPLETE));
        // Whatever failed, the data stays under the temporary name.
        EXPECT_EQ(bComplete, Platform::PathFileExists(dir.wpath() + L"/c.bin"));
        // With the line before, exactly one of the two names exists: c.bin after success, c.tmp
        // otherwise.
        EXPECT_EQ(!bComplete, Platform::PathFileExists(dir.wpath() + L"/c.tmp"));
    }
}

// Calls MD5Check directly, so nothing is renamed and the same downloader and f.tmp serve each row.
TEST_F(CompletionTest, Md5CheckOutcomes) {
    struct Case {
        const char* name;
        bool bWriteFile;
        const char* expected;  // nullptr: the content's digest; "UPPER": it in capitals
        bool bPass;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"no digest", true, "", true, L"m_szMD5 == NULL"},
        {"match", true, nullptr, true, L"[GetMd5] MD5: "},
        {"match in capitals", true, "UPPER", true, L"[GetMd5] MD5: "},
        {"mismatch", true, "00000000000000000000000000000000", false,
         L"[ERROR]MD5 validation fail, Server MD5 : 00000000000000000000000000000000 |Client MD5 : "},
        {"missing file", false, nullptr, false, L"[GetMD5] Fail to open file"},
    };
    const std::string strDigest = ContentMd5(5, 3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes.Clear();
        log.Clear();
        // The file of the row before would still be there, and the missing-file row depends on its
        // absence.
        std::remove(Temp().c_str());
        if (c.bWriteFile) WriteTemp(3000);
        // Set again here because the missing-file row skips WriteTemp, which otherwise sets it.
        d.TaskInfo()->SetFileSize(3000);
        std::wstring strExpected = Wide(c.expected ? c.expected : strDigest);
        if (c.expected && std::string(c.expected) == "UPPER") {
            strExpected = Wide(strDigest);
            // The content and its digest stay the same and only the case differs, so this row
            // passes only if the comparison ignores case.
            for (auto& ch : strExpected) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
        }
        d.TaskInfo()->SetExpectedMD5(strExpected);

        EXPECT_EQ(c.bPass, d.MD5Check());
        EXPECT_TRUE(log.Contains(c.logged));
        auto all = notes.Notes();
        // Without an expected digest there is not even a begin event, so the checks on the first
        // and last event do not apply.
        if (strExpected.empty()) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(static_cast<uint32_t>(EVT_MD5_BEGIN), all.front().nEvent);
        EXPECT_EQ(static_cast<uint32_t>(EVT_MD5_END), all.back().nEvent);
        EXPECT_EQ(3u, all.back().nId);
        EXPECT_EQ(c.bPass ? S_OK : E_MBD_MD5_MISMATCH, all.back().hr);
        if (!c.bWriteFile) {
            // No digest could be computed, so the logged client value is empty and the line ends
            // right after the colon. Begin and end are still sent, with no progress between them,
            // which makes exactly two events.
            EXPECT_TRUE(log.Contains(L"|Client MD5 : \n"));
            EXPECT_EQ(2u, all.size());
        }
    }
}

// Progress: one event per whole-percent change of the full chunks, one for a short last
// chunk; the checked size counts full chunks only.
TEST_F(CompletionTest, Md5ProgressRules) {
    // For 1500 bytes, the full chunk gives 1024 and the remaining 476 bytes send 1024 again,
    // because the short chunk is not counted. For 2048 bytes there is no remainder and so no
    // repeated value.
    struct Case {
        uint64_t nSize;
        std::vector<int64_t> progress;
        int64_t nChecked;
    };
    const Case cases[] = {
        {1500, {1024, 1024}, 1024},
        {2048, {1024, 2048}, 2048},
        {3000, {1024, 2048, 2048}, 2048},
        {1024 * 300, [] {
             // 300 chunks: the percentage changes at every third chunk.
             std::vector<int64_t> v;
             for (int64_t k = 1; k <= 300; ++k) {
                 // Integer division gives 0 percent for k = 1 and 2 and 1 percent for k = 3, so
                 // the first value is 3072. The last is 307200 at k = 300, which makes 100 events.
                 if ((k * 1024 * 100 / (1024 * 300)) != ((k - 1) * 1024 * 100 / (1024 * 300))) v.push_back(k * 1024);
             }
             return v;
         }(),
         1024 * 300},
        // Read in 1 MiB units; the count and its events still go by 1 KiB chunks.
        {2 * 1024 * 1024 + 1500, ExpectedMd5Progress(2 * 1024 * 1024 + 1500), 2 * 1024 * 1024 + 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nSize);
        notes.Clear();
        WriteTemp(c.nSize);
        // The downloader is shared by the rows, so the count of the row before has to be cleared.
        d.TaskInfo()->SetMD5CheckedSize(0);
        // A marker that is no digest, so the comparison below proves that GetMD5 wrote the string.
        std::wstring strDigest = L"untouched";
        d.GetMD5(Wide(Temp()).c_str(), strDigest);
        EXPECT_EQ(Wide(ContentMd5(5, c.nSize)), strDigest);
        std::vector<int64_t> progress;
        for (const Note& n : notes.Notes(EVT_MD5_PROGRESS)) {
            EXPECT_EQ(3u, n.nId);
            progress.push_back(n.nValue);
        }
        // Compares the whole list, so an extra, missing or reordered event fails too.
        EXPECT_EQ(c.progress, progress);
        EXPECT_EQ(c.nChecked, d.TaskInfo()->GetMD5CheckedSize());
    }
}

// The caller's string must come back unchanged, neither emptied nor partly filled; the failure
// itself shows only in the log.
TEST_F(CompletionTest, GetMd5LeavesTheDigestAloneWhenTheFileIsMissing) {
    std::wstring strDigest = L"untouched";
    d.GetMD5((dir.wpath() + L"/none.tmp").c_str(), strDigest);
    EXPECT_EQ(L"untouched", strDigest);
    EXPECT_TRUE(log.Contains(L"[TAVRE][MultiBlockDownloader][MultiBlockDownloader::GetMD5]:[GetMD5] Fail to open file"));
}

// Calls FinishDownload twice on one downloader. The failed rename must leave f.tmp and the record
// usable, so that the second call succeeds without writing the data again.
TEST_F(CompletionTest, FailedRenameIsReturnedAndKeepsTheTemporaryFile) {
    WriteTemp(100);
    services.renameErrno = EACCES;
    EXPECT_EQ(HRESULT_FROM_WIN32(EACCES), d.FinishDownload());
    EXPECT_TRUE(Platform::PathFileExists(Wide(Temp())));
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
    services.renameErrno = 0;
    EXPECT_EQ(S_OK, d.FinishDownload());
    EXPECT_EQ(ContentBytes(5, 0, 100), ReadFileBytes(Target()));
}

}  // namespace
