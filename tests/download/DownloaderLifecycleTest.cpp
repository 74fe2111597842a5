/*
 * Takes a downloader through its life without a real network: construction, InitDownload, Start,
 * Pause, Abort, UninitDownload and the release of finished parts. A local HTTP server plays the
 * remote side, with faults queued or left standing to steer the probe, and a temporary folder
 * takes the files. Results are read from the task record, the log, the requests the server saw
 * and, through the test peers, the downloader's private state. The clock is a fixture variable, so
 * start times and durations can be checked exactly. Tests that need the worker threads wait on
 * atomics set by static callbacks.
 */
#include "CZQDownloader/MultiBlockDownloader.h"

#include "CannedHttpServer.h"
#include "ConnectionHolderTestPeer.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "Platform/File.h"
#include "ProbeTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// These two names go into LogLine with the message, so a match ties the message to InitDownload
// and not to some other method that logs similar text.
const wchar_t* const kFile = L"MultiBlockDownloader";
const wchar_t* const kInit = L"MultiBlockDownloader::InitDownload";

// SYSTEMTIME puts the day of the week before the day of the month, so the 3 is Wednesday and the
// 15 is the day. The date is fixed and only the time of day varies between calls.
SYSTEMTIME At(uint16_t wHour, uint16_t wMinute, uint16_t wSecond) {
    SYSTEMTIME st{2024, 5, 3, 15, wHour, wMinute, wSecond, 0};
    return st;
}

// SYSTEMTIME has no equality operator, so both values are turned into file times and compared as
// single points in time.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return Platform::SystemTimeToFileTime(a) == Platform::SystemTimeToFileTime(b);
}

// Fixture with one ready downloader, a served file of 1500 bytes and a clock the tests set.
// Members are destroyed in reverse order, so the downloader, declared last, goes first, while the
// server, the folder and the clock variable its hook reads still exist.
class DownloaderLifecycleTest : public LoggedNetworkTest {
protected:
    // The base class is set up first, since the hooks are placed on the services it provides. The
    // URL can only be built here, once the server object exists to supply it.
    void SetUp() override {
        LoggedNetworkTest::SetUp();
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
        // The hook captures the fixture and reads the variable at call time, so a test moves the
        // clock simply by assigning to now.
        services.clockHook = [this] { return now; };
        server.AddFile("/dir/file.bin", 1500);
        url = W(server.Url("/dir/file.bin"));
    }

    // The defaults pass null for both name and digest. With no name in the record either, the file
    // name then comes from the URL, here file.bin.
    HRESULT Init(const wchar_t* szFileName = nullptr, const wchar_t* szMD5 = nullptr) {
        return downloader.InitDownload(url.c_str(), dir.wpath().c_str(), szFileName, szMD5);
    }
    CZQDownloadTaskInfo& Info() { return *downloader.TaskInfo(); }
    std::string TargetPath(const std::string& strName) const { return dir.path() + "/" + strName; }
    std::wstring InitLine(const wchar_t* szMessage) const { return LogLine(kFile, kInit, szMessage); }

    SYSTEMTIME now = At(10, 0, 0);
    TestHttpServer server;
    TempDir dir;
    std::wstring url;
    // Task id 3 with four parts; tests that need another id or part count build their own
    // downloader.
    MultiBlockDownloader downloader{3, 4};
};

// The record exists as soon as the object does, before InitDownload, with one write offset per
// part. There is no connection yet.
TEST_F(DownloaderLifecycleTest, ConstructionCreatesTheRecord) {
    EXPECT_TRUE(downloader.IsValid());
    EXPECT_EQ(3u, Info().TaskId);
    EXPECT_EQ(4u, Info().GetPartCount());
    EXPECT_EQ(4u, Info().GetWriteOffset().size());
    EXPECT_EQ(uint32_t{TASK_STATUS_UNKNOWN}, Info().GetStatus());
    EXPECT_EQ(nullptr, downloader.ConnectHandle());

    MultiBlockDownloader noParts(4, 0);  // taken as one part
    ASSERT_TRUE(noParts.IsValid());
    EXPECT_EQ(1u, noParts.TaskInfo()->GetPartCount());
    EXPECT_EQ(1u, noParts.TaskInfo()->GetWriteOffset().size());
}

// A missing argument is refused before anything is stored: URL, name and digest stay empty
// although valid ones were passed beside the bad one. The status still moves from unknown to
// waiting, and the server sees no request.
TEST_F(DownloaderLifecycleTest, MissingUrlOrPathIsAnInvalidArgument) {
    const std::wstring strDir = dir.wpath();
    struct Case {
        const char* name;
        const wchar_t* url;
        const wchar_t* path;
    } cases[] = {{"null URL", nullptr, strDir.c_str()},
                 {"empty URL", L"", strDir.c_str()},
                 {"null path", url.c_str(), nullptr},
                 {"empty path", url.c_str(), L""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four cases expect the same message, so without clearing the log a line from an
        // earlier case would satisfy a later one.
        log.Clear();
        MultiBlockDownloader d(1, 2);
        EXPECT_EQ(E_INVALIDARG, d.InitDownload(c.url, c.path, L"name.bin", L"abc"));
        EXPECT_EQ(uint32_t{TASK_STATUS_WAITING}, d.TaskInfo()->GetStatus());
        EXPECT_TRUE(log.Contains(InitLine(L"[TAVRE]InitDownload - szURL or szTargetPath failed")));
        EXPECT_EQ(L"", d.TaskInfo()->GetDownloadUrl());
        EXPECT_EQ(L"", d.TaskInfo()->GetFileName());
        EXPECT_EQ(L"", d.TaskInfo()->GetExpectedMD5());
    }
    EXPECT_TRUE(server.Requests().empty());
}

// Unlike a missing argument, a server failure leaves URL, folder and digest in the record. The two
// cases differ in how far InitDownload gets: the first stops before a connection handle or a
// request exists, the second connects and sends both probes, which are answered with 404.
TEST_F(DownloaderLifecycleTest, ServerFailures) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const wchar_t* line;
        bool bConnected;
        size_t nRequests;
    } cases[] = {
        {"not reachable", [this] { services.connected = false; },
         L"[TAVRE]InitDownload - CheckServerReachability failed", false, 0},
        {"both probes refused", [this] { server.SetStandingFault("/dir/file.bin", Fault::MakeStatus(404)); },
         L"[TAVRE]GetInfo failed!", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the first case, which switches the connection off; the second one needs it to
        // reach the server.
        services.connected = true;
        c.setUp();
        server.ClearRequests();
        MultiBlockDownloader d(1, 2);
        EXPECT_EQ(E_MBD_SERVER_FAILED, d.InitDownload(url.c_str(), dir.wpath().c_str(), nullptr, L"0123"));
        EXPECT_TRUE(log.Contains(InitLine(c.line)));
        EXPECT_EQ(uint32_t{TASK_STATUS_WAITING}, d.TaskInfo()->GetStatus());
        EXPECT_EQ(url, d.TaskInfo()->GetDownloadUrl());
        EXPECT_EQ(dir.wpath(), d.TaskInfo()->GetFilePath());
        EXPECT_EQ(L"0123", d.TaskInfo()->GetExpectedMD5());
        EXPECT_EQ(c.bConnected, d.ConnectHandle() != nullptr);
        EXPECT_EQ(0, d.TaskInfo()->GetFileSize());
        EXPECT_EQ(c.nRequests, server.Requests().size());
        if (c.bConnected) {
            EXPECT_EQ(L"file.bin", d.TaskInfo()->GetFileName());
        }
    }
}

// A 200 without a length is taken at the first try: one part, no ranges, size unknown.
// A target file already there cannot be shown complete, so it is fetched again.
TEST_F(DownloaderLifecycleTest, AnswerWithoutLengthIsTakenWithTheSizeUnknown) {
    // The body is chunked and consists of the end chunk alone, so the answer is a valid 200 that
    // never states a length.
    CannedHttpServer canned({"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"});
    {
        // The inner scope closes the file before InitDownload runs, because InitDownload is
        // expected to delete it and an open handle could prevent that on some platforms.
        Platform::File target = Platform::File::Open(W(TargetPath("f.bin")), Platform::File::Mode::WriteCreate);
        ASSERT_TRUE(target.IsOpen());
        size_t cb = 0;
        ASSERT_TRUE(target.Write("abc", 3, &cb));
    }
    EXPECT_EQ(S_OK, downloader.InitDownload(W(canned.Url("/f.bin")).c_str(), dir.wpath().c_str(), nullptr, nullptr));
    const std::vector<std::string> requests = canned.Requests();
    // One request is enough: an answer without a length does not lead to a second probe.
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(Info().GetSizeUnknown());
    EXPECT_EQ(0, Info().GetFileSize());
    EXPECT_FALSE(Info().GetSupportPartial());
    EXPECT_EQ(1u, Info().GetPartCount());
    EXPECT_FALSE(Platform::PathFileExists(W(TargetPath("f.bin"))));
}

TEST_F(DownloaderLifecycleTest, RangedServer) {
    // The event is set beforehand so that finding it clear afterwards proves InitDownload resets
    // it; a fresh event could be clear anyway.
    MultiBlockDownloaderTestPeer::StopEvent(downloader).Set();
    EXPECT_EQ(S_OK, Init(nullptr, L"ABCDEF"));
    EXPECT_EQ(uint32_t{TASK_STATUS_WAITING}, Info().GetStatus());
    EXPECT_EQ(1500, Info().GetFileSize());
    EXPECT_TRUE(Info().GetSupportPartial());
    EXPECT_EQ(4u, Info().GetPartCount());
    EXPECT_EQ(L"file.bin", Info().GetFileName());
    EXPECT_EQ(L"ABCDEF", Info().GetExpectedMD5());
    EXPECT_EQ(dir.wpath() + L"/file.bin", MultiBlockDownloaderTestPeer::TargetFile(downloader));
    EXPECT_EQ(dir.wpath() + L"/file.tmp", downloader.TempFilePath());
    EXPECT_EQ(0, MultiBlockDownloaderTestPeer::ExistingBytes(downloader));
    EXPECT_EQ(0, Info().GetDownloadedBytes());
    EXPECT_TRUE(SameTime(now, Info().GetTime(TIME_START)));  // nothing was written yet
    EXPECT_FALSE(MultiBlockDownloaderTestPeer::StopEvent(downloader).IsSet());
    EXPECT_NE(nullptr, downloader.ConnectHandle());
    // The probe's request handle is let go while the connection handle above is kept.
    EXPECT_EQ(nullptr, MultiBlockDownloaderTestPeer::ProbeRequest(downloader));
}

TEST_F(DownloaderLifecycleTest, RefusedRangeThenWholeFile) {
    // A pushed fault is used up by one request. The first probe, with a Range header, gets the
    // 416, and the second, without one, gets the whole file's answer, which leaves a single part.
    server.PushFault("/dir/file.bin", Fault::MakeStatus(416));
    EXPECT_EQ(S_OK, Init());
    EXPECT_EQ(1500, Info().GetFileSize());
    EXPECT_FALSE(Info().GetSupportPartial());
    EXPECT_EQ(1u, Info().GetPartCount());
    const std::vector<RequestRecord> requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_TRUE(requests[0].hasRange);
    EXPECT_FALSE(requests[1].hasRange);
}

// What InitDownload makes of files and offsets left by an earlier run. A target of exactly 1500
// bytes gives S_FALSE and counts as downloaded; one of 700 bytes is deleted and the download
// begins again. The start time is stamped only in the last case, with neither a target nor a saved
// offset: {100, 0, 50, 0} shows the download began earlier, so its time is left alone.
TEST_F(DownloaderLifecycleTest, DataAlreadyOnDisk) {
    struct Case {
        const char* name;
        int64_t i64TargetSize;  // -1: no target file
        std::vector<int64_t> writeOffset;
        HRESULT hr;
        int64_t i64Existing;
        bool bTargetKept;
        bool bStartStamped;
    } cases[] = {
        {"complete target", 1500, {0, 0, 0, 0}, S_FALSE, 1500, true, false},
        {"target of another size", 700, {0, 0, 0, 0}, S_OK, 0, false, false},
        {"empty target", 0, {0, 0, 0, 0}, S_OK, 0, true, false},
        {"saved parts", -1, {100, 0, 50, 0}, S_OK, 0, false, false},
        // Still in the temporary file: Start verifies and renames it.
        {"saved parts complete", -1, {1000, 500, 0, 0}, S_OK, 0, false, false},
        {"nothing yet", -1, {0, 0, 0, 0}, S_OK, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiBlockDownloader d(1, 4);
        d.TaskInfo()->SetPartLists(c.writeOffset, std::vector<int64_t>(4, 0));
        const std::string strTarget = TargetPath("file.bin");
        // The cases share one folder, so a target kept by the previous case has to go before this
        // one sets up its own.
        Platform::RemoveFile(W(strTarget));
        // The content is filler and no digest is given, so the cases with a target differ in
        // length alone.
        if (c.i64TargetSize >= 0) WriteFileBytes(strTarget, std::string(static_cast<size_t>(c.i64TargetSize), 'x'));

        EXPECT_EQ(c.hr, d.InitDownload(url.c_str(), dir.wpath().c_str(), nullptr, nullptr));
        EXPECT_EQ(c.i64Existing, MultiBlockDownloaderTestPeer::ExistingBytes(d));
        EXPECT_EQ(c.i64Existing, d.TaskInfo()->GetDownloadedBytes());
        EXPECT_EQ(c.bTargetKept, Platform::PathFileExists(W(strTarget)));
        EXPECT_EQ(c.bStartStamped, SameTime(now, d.TaskInfo()->GetTime(TIME_START)));
        EXPECT_EQ(uint32_t{TASK_STATUS_WAITING}, d.TaskInfo()->GetStatus());
    }
}

// The temporary name swaps what follows the last dot for tmp, so a.tar.gz becomes a.tar.tmp, and a
// name without a dot gets .tmp appended. Only the file name is searched: in /y.d/file the dot
// belongs to the folder, and the result is /y.d/file.tmp, not /y.tmp.
TEST_F(DownloaderLifecycleTest, TargetAndTemporaryNames) {
    struct Case {
        std::string folder;  // below the temporary folder
        const wchar_t* name;
        std::wstring target;  // below the temporary folder
        std::wstring temp;
    } cases[] = {
        {"", L"setup.exe", L"/setup.exe", L"/setup.tmp"},
        {"", L"README", L"/README", L"/README.tmp"},
        {"", L"a.tar.gz", L"/a.tar.gz", L"/a.tar.tmp"},
        {"", L"a.zip", L"/a.zip", L"/a.tmp"},
        {"", L"a.exe", L"/a.exe", L"/a.tmp"},
        {"/y.d", L"file", L"/y.d/file", L"/y.d/file.tmp"},
        {"/", L"x.bin", L"//x.bin", L"//x.tmp"},  // the separator is added even after one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.target));
        MultiBlockDownloader d(1, 4);
        const std::wstring strFolder = dir.wpath() + W(c.folder);
        EXPECT_EQ(S_OK, d.InitDownload(url.c_str(), strFolder.c_str(), c.name, nullptr));
        EXPECT_EQ(dir.wpath() + c.target, MultiBlockDownloaderTestPeer::TargetFile(d));
        EXPECT_EQ(dir.wpath() + c.temp, d.TempFilePath());
        EXPECT_EQ(c.name, d.TaskInfo()->GetFileName());
    }
}

TEST_F(DownloaderLifecycleTest, PathLongerThanTheSystemTakesFailsCleanly) {
    // The folder name alone has as many bytes as the system's limit, so the full path is over it
    // whatever the file is called.
    const std::wstring strFolder = dir.wpath() + L"/" + std::wstring(Platform::MaxNativePathBytes(), L'd');
    EXPECT_EQ(E_INVALIDARG, downloader.InitDownload(url.c_str(), strFolder.c_str(), L"f.bin", nullptr));
    EXPECT_TRUE(log.Contains(InitLine(L"[TAVRE]InitDownload - target path too long")));
    EXPECT_EQ(uint32_t{TASK_STATUS_WAITING}, Info().GetStatus());

    // A long name that still fits is fine.
    const std::wstring strName = std::wstring(200, L'n') + L".bin";
    // The same downloader is used again on purpose: the refused path must leave it fit for another
    // InitDownload.
    EXPECT_EQ(S_OK, downloader.InitDownload(url.c_str(), dir.wpath().c_str(), strName.c_str(), nullptr));
}

// For the digest, null and empty differ: null keeps the recorded one, empty clears it. For the
// file name an empty string keeps the recorded one, and only a real name replaces it.
TEST_F(DownloaderLifecycleTest, NamesAndDigestKeptOrReplaced) {
    Info().SetFileName(L"kept.bin");
    Info().SetExpectedMD5(L"old");
    EXPECT_EQ(S_OK, Init(L"", nullptr));
    EXPECT_EQ(L"kept.bin", Info().GetFileName());
    EXPECT_EQ(L"old", Info().GetExpectedMD5());
    EXPECT_EQ(S_OK, Init(L"new.bin", L""));
    EXPECT_EQ(L"new.bin", Info().GetFileName());
    EXPECT_EQ(L"", Info().GetExpectedMD5());
}

TEST_F(DownloaderLifecycleTest, RedirectLeavesTheTargetAsDownloadUrl) {
    server.AddFile("/mirror/file.iso", 3000);
    // Only the first request is redirected. No name is passed, so the name, like the size, must
    // come from the address the redirect leads to.
    server.PushFault("/dir/file.bin", Fault::MakeRedirect(302, "/mirror/file.iso"));
    EXPECT_EQ(S_OK, Init());
    EXPECT_EQ(W(server.Url("/mirror/file.iso")), Info().GetDownloadUrl());
    EXPECT_EQ(L"file.iso", Info().GetFileName());
    EXPECT_EQ(3000, Info().GetFileSize());
}

TEST_F(DownloaderLifecycleTest, UninitDownloadIsIdempotentAndInitWorksAgain) {
    ASSERT_EQ(S_OK, Init());
    MultiBlockDownloaderTestPeer::StopEvent(downloader).Set();
    // The second round finds nothing left to release and must succeed with the same state: no
    // handles, no parts, the stopping flag at 1 and the stop event clear, though it was set before
    // the first round.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(S_OK, downloader.UninitDownload());
        EXPECT_EQ(nullptr, downloader.ConnectHandle());
        EXPECT_EQ(nullptr, ConnectionHolderTestPeer::Session(downloader));
        EXPECT_EQ(1, MultiBlockDownloaderTestPeer::Stopping(downloader));
        EXPECT_FALSE(MultiBlockDownloaderTestPeer::StopEvent(downloader).IsSet());
        EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(downloader).empty());
    }
    // No parts were started, so there must have been no worker thread to terminate.
    EXPECT_EQ(0u, log.Count(L"Terminate sub part thread"));

    MultiBlockDownloader never(9, 1);
    EXPECT_EQ(S_OK, never.UninitDownload());

    server.ClearRequests();
    // InitDownload opens a new connection after the teardown, and a single probe is enough again.
    EXPECT_EQ(S_OK, Init());
    EXPECT_NE(nullptr, downloader.ConnectHandle());
    EXPECT_EQ(1u, server.Requests().size());
}

// Holds the part's worker inside the progress event of its block's last bytes until the
// part is told to stop, which UninitDownload does while it tears the parts down. The
// worker then ends its block and asks for the next one: the part it asks through must
// still be there, and no block is handed out while stopping.
struct BlockEndGate {
    // Runs on the worker's thread and adds up the bytes reported. The addition and the comparison
    // use one atomic result, so only the event that brings the sum exactly to the block's end
    // stops here. The wait gives up after ten seconds, so a broken teardown fails the test instead
    // of hanging it.
    static void Notify(uint32_t nEvent, uint32_t, int64_t nValue, HRESULT) {
        if (nEvent != EVT_PROGRESS) return;
        if ((i64Written += nValue) != i64BlockEnd) return;
        bReached = true;
        // The test learns the part only once Start has returned.
        WaitUntil([] {
            // The pointer is null until the test stores it, and the worker may get here first, so
            // null means keep waiting.
            MBDownloadPart* p = pPart.load();
            return p != nullptr && p->StopSignalled();
        }, std::chrono::seconds(10));
    }
    // The callback is a plain function that gets no context pointer, so its state is static and
    // must be reset by the test before the downloader can notify.
    static inline std::atomic<int64_t> i64Written{0};
    static inline std::atomic<int64_t> i64BlockEnd{0};
    static inline std::atomic<bool> bReached{false};
    static inline std::atomic<MBDownloadPart*> pPart{nullptr};
};

TEST_F(DownloaderLifecycleTest, UninitDownloadWhileAPartFinishesItsBlock) {
    constexpr int64_t kBlock = MBD_BLOCK_SIZE;
    // The extra 1000 bytes form a second block. Without them there would be nothing left to hand
    // out, and the test could not tell a refused block from a finished file.
    server.AddFile("/two-blocks.bin", kBlock + 1000);
    // With one part the bytes arrive in file order, so the gate's sum is also the position in the
    // file.
    MultiBlockDownloader d(7, 1);
    BlockEndGate::i64Written = 0;
    BlockEndGate::i64BlockEnd = kBlock;
    BlockEndGate::bReached = false;
    BlockEndGate::pPart = nullptr;
    d.SetNotify(&BlockEndGate::Notify, nullptr);
    ASSERT_EQ(S_OK, d.InitDownload(W(server.Url("/two-blocks.bin")).c_str(), dir.wpath().c_str(), L"two.bin", nullptr));
    ASSERT_TRUE(d.TaskInfo()->GetSupportPartial());
    ASSERT_EQ(S_OK, d.Start());
    ASSERT_EQ(1u, MultiBlockDownloaderTestPeer::Parts(d).size());
    // Storing the part lets the held worker begin to watch for its stop signal. The part stays
    // owned by the downloader; the gate only borrows it.
    BlockEndGate::pPart = MultiBlockDownloaderTestPeer::Parts(d)[0].get();
    ASSERT_TRUE(WaitUntil([] { return BlockEndGate::bReached.load(); })) << "the first block never completed";

    EXPECT_EQ(S_OK, d.UninitDownload());
    EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(d).empty());
    CZQDownloadTaskInfo& rec = *d.TaskInfo();
    // The current position is the last byte handed out. Had the worker been given the second
    // block, it would stand at kBlock + 999.
    EXPECT_EQ(kBlock - 1, rec.GetCurrPosition()) << "no block is handed out while stopping";
    EXPECT_EQ(0, rec.WriteFromList()[0].load());
    // The finished block stays in the part's own entry, starting at 0 with kBlock bytes written,
    // and is not also added to the complete bytes checked next.
    EXPECT_EQ(kBlock, rec.WriteOffsetList()[0].load());
    EXPECT_EQ(0, rec.GetCompleteBytes());
}

// Records the finished callback. The task id is stored before the count goes up, so a test that
// sees the count at 1 also reads the right id.
struct FinishedHook {
    static void OnFinished(void*, uint32_t nTaskId) {
        nTask = nTaskId;
        ++nCalls;
    }
    static inline std::atomic<uint32_t> nTask{0};
    static inline std::atomic<int> nCalls{0};
};

TEST_F(DownloaderLifecycleTest, FinishedDownloadLetsItsPartsGoAndKeepsItsRecord) {
    FinishedHook::nTask = 0;
    FinishedHook::nCalls = 0;
    downloader.SetOnFinished(&FinishedHook::OnFinished);
    // Not finished yet: nothing goes.
    downloader.ReleaseFinishedParts();
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, downloader.Start());
    // Start creates all four parts even though the file is smaller than one block.
    EXPECT_EQ(4u, MultiBlockDownloaderTestPeer::Parts(downloader).size());
    ASSERT_TRUE(WaitUntil([] { return FinishedHook::nCalls.load() == 1; })) << "the download never finished";
    EXPECT_EQ(3u, FinishedHook::nTask.load());
    EXPECT_EQ(uint32_t{TASK_STATUS_COMPLETE}, Info().GetStatus());

    // The release is called from the test's thread after the callback has reported the end. It
    // drops the parts but leaves the record and the file on disk as they were.
    downloader.ReleaseFinishedParts();
    EXPECT_TRUE(MultiBlockDownloaderTestPeer::Parts(downloader).empty());
    EXPECT_EQ(1500, Info().GetFileSize());
    EXPECT_EQ(1500, Info().GetDownloadedBytes());
    EXPECT_EQ(4u, Info().GetPartCount());
    EXPECT_EQ(L"file.bin", Info().GetFileName());
    EXPECT_EQ(1500, Platform::File::Open(W(TargetPath("file.bin")), Platform::File::Mode::ReadOnly).Size());
    // Started again, the finished download has nothing to fetch, with or without its parts.
    EXPECT_EQ(E_MBD_NOTHING_TO_DOWNLOAD, downloader.Start());
    // A Start that finds nothing to fetch must not report the download as finished a second time.
    EXPECT_EQ(1, FinishedHook::nCalls.load());
    EXPECT_EQ(S_OK, downloader.UninitDownload());
}

// Status and times are set by hand, with no parts running, to show the bookkeeping alone. Only a
// task that was downloading changes to paused and gains time; the others keep both. Pausing a
// paused task is the one case that leaves the stop event clear, while aborting one still sets it.
TEST_F(DownloaderLifecycleTest, PauseAndAbortWithoutParts) {
    enum Op { Pause, Abort };
    struct Case {
        const char* name;
        uint32_t dwStatus;
        Op op;
        uint32_t dwStatusAfter;
        int32_t nSecondsAdded;
        bool bEventSet;
    } cases[] = {
        {"pause while downloading", TASK_STATUS_DOWNLOADING, Pause, TASK_STATUS_PAUSE, 65, true},
        {"pause while paused", TASK_STATUS_PAUSE, Pause, TASK_STATUS_PAUSE, 0, false},
        {"pause while waiting", TASK_STATUS_WAITING, Pause, TASK_STATUS_WAITING, 0, true},
        {"pause when complete", TASK_STATUS_COMPLETE, Pause, TASK_STATUS_COMPLETE, 0, true},
        {"abort while downloading", TASK_STATUS_DOWNLOADING, Abort, TASK_STATUS_PAUSE, 65, true},
        {"abort while paused", TASK_STATUS_PAUSE, Abort, TASK_STATUS_PAUSE, 0, true},
        {"abort while waiting", TASK_STATUS_WAITING, Abort, TASK_STATUS_WAITING, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiBlockDownloader d(1, 2);
        d.TaskInfo()->SetStatus(c.dwStatus);
        d.TaskInfo()->SetTime(TIME_LAST_START, At(10, 0, 0));
        d.TaskInfo()->SetDuration(TaskDuration{1, 0, 0});
        // The clock now stands 1 minute 5 seconds after the last start. With the hour already
        // recorded, a downloading task must end at 3600 + 65 = 3665 seconds.
        now = At(10, 1, 5);
        EXPECT_EQ(S_OK, c.op == Pause ? d.Pause() : d.Abort());
        EXPECT_EQ(c.dwStatusAfter, d.TaskInfo()->GetStatus());
        const TaskDuration dur = d.TaskInfo()->GetDuration();
        EXPECT_EQ(3600 + c.nSecondsAdded, dur.nHours * 3600 + dur.nMinutes * 60 + dur.nSeconds);
        EXPECT_EQ(c.bEventSet, MultiBlockDownloaderTestPeer::StopEvent(d).IsSet());
    }
}

}  // namespace
