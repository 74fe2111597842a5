// MultiBlockDownloader from end to end against the loopback test server: byte-exact
// downloads, MD5, pause, abort, resume from a saved record, server faults, disk faults.
#include "CZQDownloader/MultiBlockDownloader.h"
#include "CZQDownloader/TaskObjectJson.h"

#include "DownloaderTestUtil.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSeed = 11;
constexpr int64_t k10MiB = 10 * kMiB;

struct Range {
    int64_t start, end;
    bool operator<(const Range& o) const { return start < o.start || (start == o.start && end < o.end); }
    bool operator==(const Range& o) const { return start == o.start && end == o.end; }
};

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
    }
    void TearDown() override {
        d.reset();
        ResetLoggerForTest();
    }

    MultiBlockDownloader& Make(uint32_t nParts, uint32_t nTaskId = 1) {
        d.reset();
        d = std::make_unique<MultiBlockDownloader>(nTaskId, nParts);
        d->SetNotify(&NotifyRecorder::Callback, nullptr);
        return *d;
    }
    // A downloader for /f.bin in the temp folder, probed; the probe's requests are forgotten.
    MultiBlockDownloader& MakeReady(int64_t i64Size, uint32_t nParts, const std::wstring& strMD5 = L"",
                                    const std::wstring& strFolder = L"") {
        server.AddFile("/f.bin", static_cast<uint64_t>(i64Size), kSeed);
        MultiBlockDownloader& dd = Make(nParts);
        const std::wstring strPath = strFolder.empty() ? dir.wpath() : strFolder;
        EXPECT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), strPath.c_str(), L"f.bin", strMD5.c_str()));
        server.ClearRequests();
        return dd;
    }
    Note WaitForEnd() {
        Note note{};
        EXPECT_TRUE(notes.WaitForStatus(&note)) << "no status notification";
        return note;
    }
    void ExpectComplete(int64_t i64Size, const std::string& strFolder = "") {
        Note note = WaitForEnd();
        EXPECT_EQ(static_cast<uint32_t>(EVT_STATUS_CHANGED), note.nEvent);
        EXPECT_EQ(TASK_STATUS_COMPLETE, note.nValue);
        EXPECT_EQ(S_OK, note.hr);
        EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_COMPLETE), d->TaskInfo()->GetStatus());
        const std::string strDir = strFolder.empty() ? dir.path() : strFolder;
        EXPECT_TRUE(ReadFileBytes(strDir + "/f.bin") == ContentBytes(kSeed, 0, static_cast<size_t>(i64Size)))
            << "target differs from the served file";
        EXPECT_FALSE(Platform::PathFileExists(Wide(strDir + "/f.tmp")));
        EXPECT_EQ(i64Size, d->TaskInfo()->GetDownloadedBytes());
    }
    // Ranged GETs of the parts (the probe asks for 0-1).
    std::vector<RequestRecord> PartRequests() const {
        std::vector<RequestRecord> out;
        for (const RequestRecord& r : server.Requests()) {
            if (r.method == "GET" && !(r.hasRange && r.rangeStart == 0 && r.rangeEnd == 1)) out.push_back(r);
        }
        return out;
    }
    void WaitForBytes(int64_t i64Bytes) {
        ASSERT_TRUE(WaitUntil([&] { return d->TaskInfo()->GetDownloadedBytes() >= i64Bytes; }));
    }
    std::string Temp() const { return dir.path() + "/f.tmp"; }
    std::string Target() const { return dir.path() + "/f.bin"; }

    TestServices services;
    DebugCapture log;
    TempDir dir;
    TestHttpServer server;
    NotifyRecorder notes;
    std::unique_ptr<MultiBlockDownloader> d;
};

// Sizes around the block size, with part counts that leave parts without a block.
TEST_F(DownloaderTest, DownloadsAreByteExact) {
    const int64_t sizes[] = {1500, kBlock - 1, kBlock, kBlock + 1, k10MiB};
    for (uint32_t nParts : {4u, 10u}) {
        for (int64_t i64Size : sizes) {
            SCOPED_TRACE(testing::Message() << i64Size << " bytes, " << nParts << " parts");
            notes.Clear();
            std::remove(Target().c_str());
            MultiBlockDownloader& dd = MakeReady(i64Size, nParts);
            ASSERT_EQ(S_OK, dd.Start());
            ExpectComplete(i64Size);
            EXPECT_EQ(i64Size, notes.ProgressSum());

            // One request per block, in 4 MiB steps; parts past the end made none.
            std::vector<Range> got, want;
            for (const RequestRecord& r : PartRequests()) got.push_back({r.rangeStart, r.rangeEnd});
            for (int64_t s = 0; s < i64Size; s += kBlock) want.push_back({s, std::min(s + kBlock, i64Size) - 1});
            std::sort(got.begin(), got.end());
            EXPECT_EQ(want, got);
            for (const auto& p : MultiBlockDownloaderTestPeer::Parts(dd)) EXPECT_EQ(S_OK, p->Result());
            EXPECT_EQ(i64Size - 1, dd.TaskInfo()->GetCurrPosition());
        }
    }
}

TEST_F(DownloaderTest, ServerWithoutRangesUsesOneWholeFilePart) {
    server.SetStandingFault("/f.bin", Fault::Make(Fault::NoRangeSupport));
    MultiBlockDownloader& dd = MakeReady(kBlock + 12345, 4);
    EXPECT_FALSE(dd.TaskInfo()->GetSupportPartial());
    ASSERT_EQ(S_OK, dd.Start());
    ASSERT_EQ(1u, MultiBlockDownloaderTestPeer::Parts(dd).size());
    EXPECT_EQ(0, MultiBlockDownloaderTestPeer::Parts(dd)[0]->BlockStart());
    EXPECT_EQ(kBlock + 12345, MultiBlockDownloaderTestPeer::Parts(dd)[0]->BlockEnd());
    EXPECT_EQ(1u, dd.TaskInfo()->GetPartCount());
    ExpectComplete(kBlock + 12345);
    auto requests = PartRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_FALSE(requests[0].hasRange);
}

TEST_F(DownloaderTest, Md5MatchReportsBeginProgressEnd) {
    for (bool bCapitals : {false, true}) {
        SCOPED_TRACE(bCapitals ? "capitals" : "lower case");
        notes.Clear();
        std::remove(Target().c_str());
        std::wstring strMD5 = Wide(ContentMd5(kSeed, 300000));
        if (bCapitals) {
            for (auto& c : strMD5) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        }
        MultiBlockDownloader& dd = MakeReady(300000, 4, strMD5);
        ASSERT_EQ(S_OK, dd.Start());
        ExpectComplete(300000);
        std::vector<uint32_t> events;
        for (const Note& n : notes.Notes()) {
            if (events.empty() || events.back() != n.nEvent) events.push_back(n.nEvent);
        }
        EXPECT_EQ((std::vector<uint32_t>{EVT_MD5_BEGIN, EVT_MD5_PROGRESS, EVT_MD5_END, EVT_STATUS_CHANGED}), events);
        EXPECT_EQ(S_OK, notes.Notes(EVT_MD5_END).at(0).hr);
        EXPECT_EQ(299008, dd.TaskInfo()->GetMD5CheckedSize());
    }
}

// A file larger than a few read units: its front is hashed while the parts still run,
// and the host sees the same events as for a check that reads it all at the end.
TEST_F(DownloaderTest, Md5OfABigFileIsPartlyDoneWhileDownloadingWithTheSameEvents) {
    const int64_t i64Size = 3 * kBlock + 777;
    const std::wstring strMD5 = Wide(ContentMd5(kSeed, static_cast<size_t>(i64Size)));
    MultiBlockDownloader& dd = MakeReady(i64Size, 2, strMD5);
    // Slow enough that the first block is finished long before the last one.
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 8 * kMiB));
    ASSERT_EQ(S_OK, dd.Start());
    ExpectComplete(i64Size);
    std::vector<uint32_t> events;
    std::vector<int64_t> progress;
    bool bProgressBeforeBegin = false;
    for (const Note& n : notes.Notes()) {
        if (n.nEvent == EVT_MD5_PROGRESS) {
            progress.push_back(n.nValue);
            bProgressBeforeBegin = bProgressBeforeBegin || events.empty();
        }
        if (n.nEvent == EVT_PROGRESS) continue;
        if (events.empty() || events.back() != n.nEvent) events.push_back(n.nEvent);
    }
    EXPECT_EQ((std::vector<uint32_t>{EVT_MD5_BEGIN, EVT_MD5_PROGRESS, EVT_MD5_END, EVT_STATUS_CHANGED}), events);
    EXPECT_FALSE(bProgressBeforeBegin);
    EXPECT_EQ(ExpectedMd5Progress(i64Size), progress);
    EXPECT_EQ(S_OK, notes.Notes(EVT_MD5_END).at(0).hr);
    EXPECT_EQ(i64Size / 1024 * 1024, dd.TaskInfo()->GetMD5CheckedSize());
    EXPECT_TRUE(log.Contains(L"bytes hashed while downloading"));
    EXPECT_FALSE(log.Contains(L"[TAVRE]0 bytes hashed while downloading"));
}

// With takeover, a part whose connection trickles keeps only a short range: the others,
// done with their blocks, fetch the rest of its block.
TEST_F(DownloaderTest, TakeoverRelievesASlowPart) {
    MultiBlockDownloader& dd = MakeReady(3 * kBlock, 3);
    dd.SetTailTakeover(true);
    // The first block request trickles; the others are fast.
    server.PushFault("/f.bin", Fault::Make(Fault::RateLimit, 512 * 1024));
    ASSERT_EQ(S_OK, dd.Start());
    ExpectComplete(3 * kBlock);
    int nInside = 0;
    for (const RequestRecord& r : server.Requests()) {
        if (r.hasRange && r.rangeStart % kBlock != 0) ++nInside;
    }
    EXPECT_GE(nInside, 2) << "no part took over the slow part's rest";
    EXPECT_TRUE(log.Contains(L"takes over"));
    Json::Value saved;
    WriteTaskObject(saved, *dd.TaskInfo());
    EXPECT_TRUE(saved.isMember("WriteTo"));
}

TEST_F(DownloaderTest, Md5MismatchKeepsTheTemporaryFile) {
    MultiBlockDownloader& dd = MakeReady(300000, 4, L"0123456789abcdef0123456789abcdef");
    ASSERT_EQ(S_OK, dd.Start());
    Note note = WaitForEnd();
    EXPECT_EQ(TASK_STATUS_ERROR, note.nValue);
    EXPECT_EQ(E_MBD_MD5_MISMATCH, note.hr);
    EXPECT_EQ(E_MBD_MD5_MISMATCH, notes.Notes(EVT_MD5_END).at(0).hr);
    EXPECT_NE(static_cast<uint32_t>(TASK_STATUS_COMPLETE), dd.TaskInfo()->GetStatus());
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
    EXPECT_TRUE(ReadFileBytes(Temp()) == ContentBytes(kSeed, 0, 300000));

    // Starting again verifies again without fetching anything.
    server.ClearRequests();
    notes.Clear();
    EXPECT_EQ(E_MBD_MD5_MISMATCH, dd.Start());
    EXPECT_EQ(1u, notes.Notes(EVT_MD5_BEGIN).size());
    EXPECT_TRUE(PartRequests().empty());
    EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
}

// The counts survive a pause; the next Start asks only for what they do not cover.
TEST_F(DownloaderTest, PauseThenStartContinuesFromTheCounts) {
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 2 * kMiB));
    MultiBlockDownloader& dd = MakeReady(k10MiB, 4);
    ASSERT_EQ(S_OK, dd.Start());
    WaitForBytes(2 * kMiB);
    ASSERT_EQ(S_OK, dd.Pause());
    CZQDownloadTaskInfo& rec = *dd.TaskInfo();
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_PAUSE), rec.GetStatus());
    std::map<int64_t, int64_t> resumeAt;  // missing range start -> block end
    std::vector<int64_t> startedBlocks;   // block starts with bytes on disk
    for (size_t i = 0; i < MultiBlockDownloaderTestPeer::Parts(dd).size(); ++i) {
        const MBDownloadPart& part = *MultiBlockDownloaderTestPeer::Parts(dd)[i];
        if (part.BlockStart() > part.BlockEnd()) continue;  // surplus part, ended at once
        EXPECT_EQ(E_ABORT, part.Result());
        const int64_t i64From = rec.WriteFromList()[i] + rec.WriteOffsetList()[i];
        if (i64From <= part.BlockEnd()) resumeAt[i64From] = part.BlockEnd();
        if (rec.WriteOffsetList()[i] > 0) startedBlocks.push_back(rec.WriteFromList()[i]);
    }
    EXPECT_EQ(rec.GetCompleteBytes() + rec.WriteOffsetList()[0] + rec.WriteOffsetList()[1] + rec.WriteOffsetList()[2] +
                  rec.WriteOffsetList()[3],
              rec.GetDownloadedBytes());
    ASSERT_FALSE(resumeAt.empty());

    server.SetStandingFault("/f.bin", Fault());
    server.ClearRequests();
    ASSERT_EQ(S_OK, dd.Start());
    EXPECT_TRUE(log.Contains(L"Restart!"));
    ExpectComplete(k10MiB);
    EXPECT_EQ(k10MiB, notes.ProgressSum());
    std::map<int64_t, int64_t> firstRequests;
    for (const RequestRecord& r : PartRequests()) {
        if (resumeAt.count(r.rangeStart)) firstRequests[r.rangeStart] = r.rangeEnd;
        // No byte already on disk is asked for again.
        EXPECT_EQ(startedBlocks.end(), std::find(startedBlocks.begin(), startedBlocks.end(), r.rangeStart));
    }
    EXPECT_EQ(resumeAt, firstRequests);
}

TEST_F(DownloaderTest, AbortEndsBlockedReadsAtOnce) {
    server.SetStandingFault("/f.bin", Fault::MakeStall(20000));
    services.networkTimeoutMs = 20000;
    MultiBlockDownloader& dd = MakeReady(k10MiB, 4);
    ASSERT_EQ(S_OK, dd.Start());
    ASSERT_TRUE(WaitUntil([&] { return PartRequests().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the blocked reads
    // Nothing has arrived, yet a new download has its whole size reserved (where the file
    // system can reserve space at all).
    Platform::File probe = Platform::File::Open(Wide(dir.path() + "/probe"), Platform::File::Mode::ReadWriteCreate);
    if (probe.Reserve(4096) == 0 && probe.Size() == 4096) {
        Platform::File temp = Platform::File::Open(Wide(Temp()), Platform::File::Mode::ReadOnly);
        EXPECT_EQ(k10MiB, temp.Size());
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, dd.Abort());
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& p : MultiBlockDownloaderTestPeer::Parts(dd)) {
                // The fourth part has no block and ended at once.
                if (p->BlockStart() <= p->BlockEnd() && p->Result() != E_ABORT) return false;
            }
            return true;
        },
        std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_PAUSE), dd.TaskInfo()->GetStatus());
    EXPECT_TRUE(notes.Notes(EVT_STATUS_CHANGED).empty());
}

TEST_F(DownloaderTest, UninitThenStartInitialisesAgainAndContinues) {
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 2 * kMiB));
    MultiBlockDownloader& dd = MakeReady(k10MiB, 4);
    ASSERT_EQ(S_OK, dd.Start());
    WaitForBytes(2 * kMiB);
    ASSERT_EQ(S_OK, dd.Abort());
    ASSERT_EQ(S_OK, dd.UninitDownload());
    EXPECT_EQ(nullptr, dd.ConnectHandle());
    EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(dd).empty());
    const int64_t i64Saved = dd.TaskInfo()->GetCompleteBytes() + [&] {
        int64_t s = 0;
        for (int64_t v : dd.TaskInfo()->GetWriteOffset()) s += v;
        return s;
    }();

    server.SetStandingFault("/f.bin", Fault());
    server.ClearRequests();
    ASSERT_EQ(S_OK, dd.Start());
    ExpectComplete(k10MiB);
    // Probed again, then only the missing bytes.
    bool bProbed = false;
    for (const RequestRecord& r : server.Requests()) bProbed |= r.hasRange && r.rangeStart == 0 && r.rangeEnd == 1;
    EXPECT_TRUE(bProbed);
    int64_t i64Asked = 0;
    for (const RequestRecord& r : PartRequests()) i64Asked += r.rangeEnd - r.rangeStart + 1;
    EXPECT_EQ(k10MiB - i64Saved, i64Asked);
}

// The host's saved record, read into a new downloader, resumes without refetching.
TEST_F(DownloaderTest, NewDownloaderFromSavedRecordFetchesOnlyWhatIsMissing) {
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 2 * kMiB));
    MultiBlockDownloader& first = MakeReady(k10MiB, 4);
    ASSERT_EQ(S_OK, first.Start());
    WaitForBytes(3 * kMiB);
    ASSERT_EQ(S_OK, first.Pause());
    Json::Value saved;
    WriteTaskObject(saved, *first.TaskInfo());
    const int64_t i64Saved = first.TaskInfo()->GetDownloadedBytes();
    d.reset();

    server.SetStandingFault("/f.bin", Fault());
    // A list taken while the task ran says Downloading; it resumes all the same.
    for (const char* pszStatus : {"Pause", "Downloading"}) {
        SCOPED_TRACE(pszStatus);
        if (Platform::PathFileExists(Wide(Target()))) std::rename(Target().c_str(), Temp().c_str());
        server.ClearRequests();
        notes.Clear();
        saved["Status"] = pszStatus;
        MultiBlockDownloader& second = Make(4, 2);
        ReadTaskObject(saved, *second.TaskInfo());
        ASSERT_EQ(S_OK, second.Start());
        ExpectComplete(k10MiB);
        EXPECT_EQ(k10MiB - i64Saved, notes.ProgressSum());
        int64_t i64Asked = 0;
        for (const RequestRecord& r : PartRequests()) i64Asked += r.rangeEnd - r.rangeStart + 1;
        EXPECT_EQ(k10MiB - i64Saved, i64Asked);
        d.reset();
    }
}

// Misbehaving answers to the first part requests: each download still ends byte-exact,
// with every byte counted once, after retries.
TEST_F(DownloaderTest, ServerFaultsEndByteExact) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        uint32_t timeoutMs;
    };
    const Case cases[] = {
        {"dropped mid-block", {Fault::Make(Fault::DropAfter, 100000)}, 0},
        {"200 to a ranged part", {Fault::Make(Fault::IgnoreRange), Fault::Make(Fault::IgnoreRange)}, 0},
        {"shifted Content-Range", {Fault::Make(Fault::WrongStart, 1000)}, 0},
        {"extra bytes", {Fault::Make(Fault::ExtraBytes, 5000), Fault::Make(Fault::ExtraBytes, 5000)}, 0},
        {"503 with HTML", {Fault::MakeStatus(503)}, 0},
        {"404 on the first attempts", {Fault::MakeStatus(404), Fault::MakeStatus(404), Fault::MakeStatus(404)}, 0},
        {"stall past the receive time-out", {Fault::MakeStall(1500)}, 300},
    };
    const int64_t i64Size = 2 * kBlock + 777777;  // every block longer than the drop point
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes.Clear();
        std::remove(Target().c_str());
        services.networkTimeoutMs = c.timeoutMs;
        MultiBlockDownloader& dd = MakeReady(i64Size, 3);
        for (const Fault& f : c.faults) server.PushFault("/f.bin", f);
        ASSERT_EQ(S_OK, dd.Start());
        ExpectComplete(i64Size);
        EXPECT_EQ(i64Size, notes.ProgressSum());
        // Extra bytes past the announced length are dropped without failing the attempt.
        if (c.faults[0].kind != Fault::ExtraBytes) {
            EXPECT_GT(PartRequests().size(), 3u) << "no retry";
            EXPECT_TRUE(log.Contains(L"internet failed, retry connection"));
        }
        if (c.faults[0].kind == Fault::DropAfter) {
            // The retry asks only for the bytes after the drop.
            auto requests = PartRequests();
            auto dropped = std::find_if(requests.begin(), requests.end(),
                                        [](const RequestRecord& r) { return r.fault == Fault::DropAfter; });
            ASSERT_NE(requests.end(), dropped);
            bool bResumed = false;
            for (const RequestRecord& r : requests) {
                bResumed |= r.rangeStart == dropped->rangeStart + 100000 && r.rangeEnd == dropped->rangeEnd;
            }
            EXPECT_TRUE(bResumed);
        }
        log.Clear();
    }
}

TEST_F(DownloaderTest, DiskFaults) {
    // Too little free space.
    {
        MultiBlockDownloader& dd = MakeReady(300000, 4);
        services.freeBytes = 299999;
        EXPECT_EQ(E_MBD_NO_DISK_SPACE, dd.Start());
        EXPECT_NE(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), dd.TaskInfo()->GetStatus());
        services.freeBytes = -2;
        EXPECT_TRUE(PartRequests().empty());
    }
    // A folder that cannot be created: a file stands where a parent folder should be.
    {
        WriteFileBytes(dir.path() + "/plain", "x");
        MultiBlockDownloader& dd = MakeReady(300000, 4, L"", dir.wpath() + L"/plain/sub");
        EXPECT_EQ(HRESULT_FROM_WIN32(ENOTDIR), dd.Start());
        EXPECT_TRUE(log.Contains(L"[ERROR]SHCreateDirectory() failed!, hr = 80070014"));
    }
    // A target that cannot be written: a folder has its name.
    {
        const std::string strFolder = dir.path() + "/t";
        ASSERT_EQ(0, Platform::CreateDirectoryTree(Wide(strFolder + "/f.bin")));
        MultiBlockDownloader& dd = MakeReady(300000, 4, L"", Wide(strFolder));
        EXPECT_EQ(E_ACCESSDENIED, dd.Start());
        EXPECT_TRUE(log.Contains(L"[ERROR] _wfsopen failed, E_ACCESSDENIED"));
    }
}

// Folders are created with their parents, and paths are not held to 260 characters.
TEST_F(DownloaderTest, MissingFoldersAreCreatedWithTheirParents) {
    const std::string strLong = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
    for (const std::string& strSub : {std::string("a/b/c"), strLong}) {
        SCOPED_TRACE(strSub.size());
        notes.Clear();
        const std::string strFolder = dir.path() + "/" + strSub;
        MultiBlockDownloader& dd = MakeReady(kBlock + 3, 4, L"", Wide(strFolder));
        ASSERT_EQ(S_OK, dd.Start());
        ExpectComplete(kBlock + 3, strFolder);
    }
}

// A failed rename is an error, and a later Start that finds every block written
// verifies and finishes without fetching anything: with a block already folded into
// CompleteBytes, and with every block still held by its part.
TEST_F(DownloaderTest, FailedRenameIsReportedThenFinishedByTheNextStart) {
    const struct {
        int64_t i64Size;
        uint32_t nParts;
        bool bStopFirst;
    } cases[] = {{2 * kBlock + 5, 2, true}, {kBlock + 5, 2, true}, {kBlock + 5, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.i64Size);
        std::remove(Target().c_str());
        std::remove(Temp().c_str());
        notes.Clear();
        const std::wstring strMD5 = Wide(ContentMd5(kSeed, static_cast<uint64_t>(c.i64Size)));
        MultiBlockDownloader& dd = MakeReady(c.i64Size, c.nParts, strMD5);
        services.renameErrno = EXDEV;
        ASSERT_EQ(S_OK, dd.Start());
        Note note = WaitForEnd();
        EXPECT_EQ(TASK_STATUS_ERROR, note.nValue);
        EXPECT_EQ(HRESULT_FROM_WIN32(EXDEV), note.hr);
        EXPECT_NE(static_cast<uint32_t>(TASK_STATUS_COMPLETE), dd.TaskInfo()->GetStatus());
        EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
        EXPECT_TRUE(ReadFileBytes(Temp()) == ContentBytes(kSeed, 0, static_cast<size_t>(c.i64Size)));

        services.renameErrno = 0;
        // The host may stop the task first, or start it again at once.
        if (c.bStopFirst) {
            ASSERT_EQ(S_OK, dd.Abort());
            ASSERT_EQ(S_OK, dd.UninitDownload());
        }
        server.ClearRequests();
        notes.Clear();
        EXPECT_EQ(S_OK, dd.Start());
        EXPECT_TRUE(PartRequests().empty());
        auto all = notes.Notes();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(static_cast<uint32_t>(EVT_PROGRESS), all.front().nEvent);
        EXPECT_EQ(c.i64Size, all.front().nValue);
        EXPECT_EQ(static_cast<uint32_t>(EVT_TASK_READY), all.back().nEvent);
        EXPECT_EQ(S_OK, all.back().nValue);
        EXPECT_EQ(1u, notes.Notes(EVT_MD5_BEGIN).size());
        EXPECT_TRUE(ReadFileBytes(Target()) == ContentBytes(kSeed, 0, static_cast<size_t>(c.i64Size)));
    }
}

// Ten parts, paused and aborted on the way (the case the thread sanitizer run covers).
TEST_F(DownloaderTest, TenPartsWithPauseAndAbort) {
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 4 * kMiB));
    MultiBlockDownloader& dd = MakeReady(6 * kBlock + 999, 10);
    ASSERT_EQ(S_OK, dd.Start());
    WaitForBytes(2 * kMiB);
    ASSERT_EQ(S_OK, dd.Pause());
    ASSERT_EQ(S_OK, dd.Start());
    WaitForBytes(5 * kMiB);
    ASSERT_EQ(S_OK, dd.Abort());
    server.SetStandingFault("/f.bin", Fault());
    ASSERT_EQ(S_OK, dd.Start());
    ExpectComplete(6 * kBlock + 999);
    EXPECT_EQ(6 * kBlock + 999, notes.ProgressSum());
}

}  // namespace
