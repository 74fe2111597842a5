// MBDownloadPart against the loopback server: one attempt (ProcessSubPart) and the
// worker (StartPart, retries, Pause, Abort), with the part's events recorded.
#include "CZQDownloader/CZQDownloadTaskInfo.h"
#include "CZQDownloader/MBDownloadPart.h"

#include "MBDownloadPartTestPeer.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "support/TestWait.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The same seed goes to AddFile and to ContentBytes, so a test can compute the expected bytes of
// any stretch of a served file instead of keeping a copy of it.
constexpr uint32_t kSeed = 7;
constexpr char kPath[] = "/file.bin";
constexpr char kFill = '\xEE';  // what the temporary file holds where no part has written

// One event as the part sent it. What i64Argument means depends on the event: progress events
// carry the task id, result and state events the part's index, and message events an error code or
// 0.
struct RecordedEvent {
    uint32_t nEvent;
    int64_t i64Argument;
    int64_t i64Value;
    std::wstring strText;  // event 2: the text, read while the event runs
};

// Receives the part's events (on whatever thread sends them) and plays the downloader's
// part for event 3: hands out the queued blocks, then none.
class EventRecorder {
public:
    // Recorders nest: a new one takes over as the current receiver and its destructor puts the
    // previous one back. A test with its own local recorder must therefore declare it before the
    // part, so that the part and its worker are gone before the recorder is.
    EventRecorder() : m_pPrevious(s_pCurrent) { s_pCurrent = this; }
    ~EventRecorder() { s_pCurrent = m_pPrevious; }

    // The part calls a plain function pointer, so the receiver is found through s_pCurrent. Attach
    // sets no context, which is why a null one is expected here.
    static void Callback(uint32_t nEvent, int64_t i64Argument, int64_t i64Value, void* pContext) {
        EXPECT_EQ(nullptr, pContext);
        s_pCurrent->OnEvent(nEvent, i64Argument, i64Value);
    }

    // Keeps the part and its count because the answer to a next-block event has to change both.
    // Attach before InitPart: InitPart itself can send a result event, and it would be missed
    // otherwise.
    void Attach(MBDownloadPart* pPart, AtomicInt64* pCount) {
        m_pPart = pPart;
        m_pCount = pCount;
        MBDownloadPart::Owner owner;
        owner.pfnEvent = &EventRecorder::Callback;
        pPart->SetOwner(owner);
    }
    // Both bounds are inclusive: the last block of a file of 3 MiB + 5 bytes ends at 3 MiB + 4.
    // Blocks are handed out in the order they were queued.
    void QueueBlock(int64_t i64Start, int64_t i64End) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.emplace_back(i64Start, i64End);
    }
    // Runs inside every event, on the sending thread.
    std::function<void(uint32_t nEvent)> hook;

    // Returns a copy taken under the lock, so a test can walk through the events while the worker
    // goes on adding to them.
    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<RecordedEvent> Events(uint32_t nEvent) const {
        std::vector<RecordedEvent> out;
        for (const auto& e : Events()) {
            if (e.nEvent == nEvent) out.push_back(e);
        }
        return out;
    }
    // Sums the increments sent in this recorder's lifetime. For a resumed block this is less than
    // the part's count, which also covers the bytes already on disk before the run.
    int64_t BytesReported() const {
        int64_t total = 0;
        for (const auto& e : Events(PART_EVT_PROGRESS)) total += e.i64Value;
        return total;
    }
    // Waits for the n-th event 1 and answers its value.
    bool WaitForResult(size_t n, HRESULT* phr, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        // n starts at 1 and counts every result since the recorder was made, so a result that
        // arrived earlier satisfies the wait at once. On time-out *phr keeps the caller's value.
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool bSeen = m_cv.wait_for(lock, timeout, [&] { return m_results.size() >= n; });
        if (bSeen) *phr = m_results[n - 1];
        return bSeen;
    }
    // Looks for an event with this number and value among those already recorded as well as new
    // ones, so there is no race when the event comes before the call. The argument is not
    // compared.
    bool WaitForEvent(uint32_t nEvent, int64_t i64Value, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (const auto& e : m_events) {
                if (e.nEvent == nEvent && e.i64Value == i64Value) return true;
            }
            return false;
        });
    }

private:
    void OnEvent(uint32_t nEvent, int64_t i64Argument, int64_t i64Value) {
        Record(nEvent, i64Argument, i64Value);
        // Runs after Record has released the mutex, so the hook may call the recorder's own
        // readers without a deadlock. The event is already stored by then, so waiting tests see it
        // even if the hook throws.
        if (hook) hook(nEvent);
    }
    void Record(uint32_t nEvent, int64_t i64Argument, int64_t i64Value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        RecordedEvent e{nEvent, i64Argument, i64Value, {}};
        // For this event the 64-bit value is really a pointer to the text. The characters are
        // copied here so that tests can read them after the callback has returned.
        if (nEvent == PART_EVT_MESSAGE) e.strText = reinterpret_cast<const wchar_t*>(static_cast<intptr_t>(i64Value));
        if (nEvent == PART_EVT_NEXT_BLOCK) {
            // Answers the part before the callback returns, as the downloader would. The count is
            // relative to the block's start, so a new block needs it back at 0; a leftover count
            // would make the part skip the front of that block. With one block queued, the first
            // event gets it and the second is told there is no more.
            if (!m_blocks.empty()) {
                m_pPart->SetBlock(m_blocks.front().first, m_blocks.front().second);
                *m_pCount = 0;
                m_pPart->SetHasNextBlock(true);
                m_blocks.pop_front();
            } else {
                m_pPart->SetBlock(0, 0);
                m_pPart->SetHasNextBlock(false);
            }
        }
        // The value arrives as a sign-extended 64-bit number; narrowing it gives back the 32-bit
        // code that tests compare with constants such as E_ABORT.
        if (nEvent == PART_EVT_RESULT) m_results.push_back(static_cast<HRESULT>(i64Value));
        m_events.push_back(std::move(e));
        m_cv.notify_all();
    }

    static EventRecorder* s_pCurrent;
    EventRecorder* const m_pPrevious;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedEvent> m_events;
    std::vector<HRESULT> m_results;
    std::deque<std::pair<int64_t, int64_t>> m_blocks;
    MBDownloadPart* m_pPart = nullptr;
    AtomicInt64* m_pCount = nullptr;
};

EventRecorder* EventRecorder::s_pCurrent = nullptr;

// Owns the session handle and the connection handle made from it, and closes them in the reverse
// order. Parts only borrow the connection through get(), so it has to outlive them. A port nobody
// listens on does not show up here but when a request is sent.
class Connection {
public:
    explicit Connection(uint16_t nPort) {
        m_hInternet = Platform::InetOpen(L"WinInetPost/0.0.4", Platform::INET_FLAG_NO_CACHE_WRITE);
        m_hConnect = Platform::InetConnect(m_hInternet, L"127.0.0.1", nPort, L"", L"", 0);
    }
    ~Connection() {
        if (m_hConnect) Platform::InternetCloseHandle(m_hConnect);
        if (m_hInternet) Platform::InternetCloseHandle(m_hInternet);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    HINTERNET get() const { return m_hConnect; }

private:
    HINTERNET m_hInternet = nullptr;
    HINTERNET m_hConnect = nullptr;
};

// Holds one part under test together with everything the part points to: the task id, the count,
// the connection and the recorder. The usual order in a test is MakePart, Init, then either
// StartPart for a worker with retries or ProcessSubPart for a single attempt on the test's own
// thread.
class PartTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLogger(L"");
        // A default that lets ordinary requests finish. Tests with stalled responses change it:
        // 300 ms to make the time-out happen quickly, 30 s to rule it out as the reason a read
        // ended.
        services.networkTimeoutMs = 5000;
        m_pConnection = std::make_unique<Connection>(server.port());
        ASSERT_NE(nullptr, m_pConnection->get());
    }
    void TearDown() override {
        // The part goes first because its destructor stops the worker and still writes a log line;
        // the logger has to be there until that is done.
        m_pPart.reset();
        ResetLoggerForTest();
    }

    // The base name has no extension: the part appends .tmp itself, which gives the path
    // TempFile() returns.
    std::wstring TempBase() const { return dir.wpath() + L"/file"; }
    std::string TempFile() const { return dir.path() + "/file.tmp"; }

    // The temporary file as a download of nSize bytes finds it before anything is written.
    void PrefillTempFile(int64_t nSize) { WriteFileBytes(TempFile(), std::string(static_cast<size_t>(nSize), kFill)); }

    // Bounds are inclusive for a ranged part; a part without ranges takes the file size as its
    // end. The count is set before the part exists, since InitPart decides from it whether the
    // block is new, resumed or complete. Each call replaces the previous part, and both use the
    // same count, so no earlier worker may still be running.
    MBDownloadPart& MakePart(uint32_t nIndex, int64_t i64Start, int64_t i64End, int64_t i64Count = 0) {
        count = i64Count;
        m_pPart = std::make_unique<MBDownloadPart>(&dwTaskId, nIndex, i64Start, i64End, &count);
        recorder.Attach(m_pPart.get(), &count);
        return *m_pPart;
    }
    // With bRanged false the part fetches the whole file from byte 0, and InitPart empties the
    // temporary file and sets the count to 0.
    HRESULT Init(bool bRanged, bool bSecure = false) {
        return m_pPart->InitPart(m_pConnection->get(), Utf8ToUtf16(kPath).c_str(), bRanged, TempBase().c_str(), bSecure);
    }
    // nResult counts over the recorder's lifetime: after a stop and a second StartPart the new
    // outcome is result 2. If nothing arrives, the placeholder code is returned, which differs
    // from the outcomes the tests expect.
    HRESULT RunToResult(size_t nResult = 1) {
        HRESULT hr = E_PENDING_FOR_TEST;
        EXPECT_TRUE(recorder.WaitForResult(nResult, &hr)) << "the worker sent no result";
        return hr;
    }

    // The file holds the served bytes in [i64From, i64To] and the fill everywhere else.
    void ExpectOnlyRange(int64_t nSize, int64_t i64From, int64_t i64To) {
        // Read the file when no worker is writing to it. A wrong size ends only this helper, not
        // the calling test. The end is inclusive, so 262144 to 786431 is 524288 bytes; a range at
        // either edge of the file leaves an empty remainder, in which find_first_not_of finds
        // nothing.
        const std::string strFile = ReadFileBytes(TempFile());
        ASSERT_EQ(static_cast<size_t>(nSize), strFile.size());
        const size_t from = static_cast<size_t>(i64From);
        const size_t cb = static_cast<size_t>(i64To - i64From + 1);
        EXPECT_TRUE(strFile.compare(from, cb, ContentBytes(kSeed, from, cb)) == 0) << "the range is not byte-exact";
        EXPECT_EQ(std::string::npos, strFile.substr(0, from).find_first_not_of(kFill)) << "bytes before the range";
        EXPECT_EQ(std::string::npos, strFile.substr(from + cb).find_first_not_of(kFill)) << "bytes after the range";
    }
    // Joins the captured lines so that a test can look for a fragment without knowing which line
    // holds it.
    std::wstring AllLines() const {
        std::wstring str;
        for (const auto& line : log.Lines()) str += line;
        return str;
    }

    static constexpr HRESULT E_PENDING_FOR_TEST = static_cast<HRESULT>(0x8000000A);

    TestServices services;
    DebugCapture log;
    TestHttpServer server;
    TempDir dir;
    EventRecorder recorder;
    uint32_t dwTaskId = 42;
    AtomicInt64 count;
    std::unique_ptr<Connection> m_pConnection;
    // Declared last and so destroyed first, while the count, task id, recorder and connection it
    // uses still exist.
    std::unique_ptr<MBDownloadPart> m_pPart;
};

// An empty string means the request carried no range header, that is, it asked for the whole file.
std::string RangeOf(const RequestRecord& r) {
    auto it = r.headers.find("range");
    return it == r.headers.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------
// Preparation: the temporary file and the count.

TEST_F(PartTest, InitPartOpensOrCreatesTheTemporaryFile) {
    enum class Before { Absent, Filled, Directory };
    struct Case {
        const char* name;
        bool bRanged;
        Before before;
        int64_t i64Count;
        HRESULT hrExpected;
        int64_t i64CountAfter;
        int64_t nSizeAfter;  // -1: not a file
    };
    const int64_t kLen = 1000;
    // The block is 0 to 999, so its length is 1000. A count of 500 is trusted only if the
    // temporary file exists: without the file it goes back to 0, with it the part resumes at byte
    // 500. A count of 1000 fills the block and gives S_FALSE. Without ranges nothing can be
    // resumed, so both the file and the count start over.
    const Case cases[] = {
        {"fresh ranged download creates the file, count 0", true, Before::Absent, 500, S_OK, 0, 0},
        {"ranged resume keeps the file and the count", true, Before::Filled, 500, S_OK, 500, 4096},
        {"block already complete", true, Before::Filled, kLen, S_FALSE, kLen, 4096},
        {"without ranges an existing file is emptied", false, Before::Filled, 500, S_OK, 0, 0},
        {"existing file that cannot be opened", true, Before::Directory, 500, E_MBD_TEMP_FILE_FAILED, 500, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears away the directory that the last case puts in the file's place to
        // make opening fail.
        std::filesystem::remove_all(TempFile());
        if (c.before == Before::Filled) PrefillTempFile(4096);
        if (c.before == Before::Directory) std::filesystem::create_directory(TempFile());
        EventRecorder local;
        MBDownloadPart part(&dwTaskId, 2, 0, kLen - 1, &count);
        local.Attach(&part, &count);
        count = c.i64Count;

        EXPECT_EQ(c.hrExpected, part.InitPart(m_pConnection->get(), L"/file.bin", c.bRanged, TempBase().c_str(), false));
        EXPECT_EQ(c.i64CountAfter, count.load());
        EXPECT_EQ(Utf8ToUtf16(TempFile()), MBDownloadPartTestPeer::TempFileName(part));
        if (c.nSizeAfter >= 0) {
            EXPECT_EQ(static_cast<uintmax_t>(c.nSizeAfter), std::filesystem::file_size(TempFile()));
        }
        // InitPart sends a result only when the answer is already known, as with a complete block
        // or a failure. On S_OK the part stays pending, and the result is left to the worker.
        const auto results = local.Events(PART_EVT_RESULT);
        if (c.hrExpected == S_OK) {
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(E_MBD_PART_PENDING, part.Result());
        } else {
            ASSERT_EQ(1u, results.size());
            EXPECT_EQ(2, results[0].i64Argument);
            EXPECT_EQ(static_cast<int64_t>(c.hrExpected), results[0].i64Value);  // sign-extended
            EXPECT_EQ(c.hrExpected, part.Result());
        }
    }
    // Preparing a part touches only the disk; the first request is made by an attempt.
    EXPECT_TRUE(server.Requests().empty());
}

// A missing base name is reported three ways, as return value, stored result and result event, so
// a listener that sees only events learns of it too.
TEST_F(PartTest, InitPartWithoutTemporaryBaseFails) {
    MakePart(0, 0, 99);
    EXPECT_EQ(E_INVALIDARG, m_pPart->InitPart(m_pConnection->get(), L"/file.bin", true, nullptr, false));
    EXPECT_EQ(E_INVALIDARG, m_pPart->Result());
    const auto results = recorder.Events(PART_EVT_RESULT);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(static_cast<int64_t>(E_INVALIDARG), results[0].i64Value);
}

// Order matters here. The first part finds no file, creates it and drops its count from 300 to 0.
// The second finds that file and keeps its 700, so it is the existence of the file, not its
// content, that decides whether a count is kept.
TEST_F(PartTest, SecondPartOfAFreshDownloadOpensTheFileTheFirstCreated) {
    AtomicInt64 count0 = 300, count1 = 700;
    MBDownloadPart part0(&dwTaskId, 0, 0, 999, &count0);
    MBDownloadPart part1(&dwTaskId, 1, 1000, 1999, &count1);
    ASSERT_EQ(S_OK, part0.InitPart(m_pConnection->get(), L"/file.bin", true, TempBase().c_str(), false));
    ASSERT_EQ(S_OK, part1.InitPart(m_pConnection->get(), L"/file.bin", true, TempBase().c_str(), false));
    EXPECT_EQ(0, count0.load());
    EXPECT_EQ(700, count1.load());
    EXPECT_TRUE(MBDownloadPartTestPeer::TempFileOpen(part0));
    EXPECT_TRUE(MBDownloadPartTestPeer::TempFileOpen(part1));
}

// ---------------------------------------------------------------------------------------
// The worker's main path.

TEST_F(PartTest, FetchesItsBlockAndTheBlocksHandedOutNext) {
    const int64_t kMiB = 1 << 20;
    server.AddFile(kPath, 3 * kMiB + 5, kSeed);
    PrefillTempFile(3 * kMiB + 5);
    // The part starts with the second MiB and is then handed the rest of the file. The first MiB
    // is nobody's, so it must still hold the fill byte at the end.
    MakePart(1, kMiB, 2 * kMiB - 1);
    recorder.QueueBlock(2 * kMiB, 3 * kMiB + 4);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(64));

    EXPECT_EQ(S_OK, RunToResult());
    // The result event is sent while the worker is still finishing. Pause waits for the thread, so
    // the checks on the closed file and the log are not in a race with it, and it leaves the
    // stored S_OK as it is.
    m_pPart->Pause();
    EXPECT_EQ(S_OK, m_pPart->Result());
    // StartPart was given 64, yet the part works with a unit of 16.
    EXPECT_EQ(16u, MBDownloadPartTestPeer::PartUnit(*m_pPart));
    ExpectOnlyRange(3 * kMiB + 5, kMiB, 3 * kMiB + 4);

    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=1048576-2097151", RangeOf(requests[0]));
    EXPECT_EQ("bytes=2097152-3145732", RangeOf(requests[1]));
    EXPECT_EQ("/file.bin", requests[0].target);

    // One progress event per write, never above the write buffer, carrying the task id.
    const auto progress = recorder.Events(PART_EVT_PROGRESS);
    ASSERT_FALSE(progress.empty());
    for (const auto& e : progress) {
        EXPECT_EQ(42, e.i64Argument);
        EXPECT_GT(e.i64Value, 0);
        EXPECT_LE(e.i64Value, static_cast<int64_t>(MBD_PART_WRITE_BUFFER));
    }
    // 1 MiB for the first block and 1 MiB + 5 for the second: each byte is reported once, across
    // both blocks.
    EXPECT_EQ(2 * kMiB + 5, recorder.BytesReported());
    // Two blocks asked for a successor; the second got none.
    EXPECT_EQ(2u, recorder.Events(PART_EVT_NEXT_BLOCK).size());
    EXPECT_FALSE(MBDownloadPartTestPeer::HasNextBlock(*m_pPart));
    // One state event per request. The value 1 means a response head arrived; other tests below
    // see 2 when the request could not be sent and 0 when the file was unusable.
    const auto states = recorder.Events(PART_EVT_STATE);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(1, states[0].i64Value);
    EXPECT_EQ(1, states[0].i64Argument);
    ASSERT_EQ(1u, recorder.Events(PART_EVT_RESULT).size());
    EXPECT_EQ(1, recorder.Events(PART_EVT_RESULT)[0].i64Argument);
    EXPECT_FALSE(MBDownloadPartTestPeer::TempFileOpen(*m_pPart)) << "the worker closes its file at its end";

    const std::wstring strLog = AllLines();
    for (const wchar_t* text :
         {L"[MBDownloadPart::OpenRequest]:MBDownloadPart::OpenRequest -- OpenRequestFlags = 0xA4080000",
          L"[MBDownloadPart::ProcessSubPart]:(Part:1)HttpSendRequestExW begin",
          L"[MBDownloadPart::ProcessSubPart]:(Part:1)HttpSendRequestExW completed",
          L"[MBDownloadPart::ProcessSubPart]:(Part:1)ProcessSubPart for (1048576 - 2097151), dwInfo = 206",
          L"[MBDownloadPart::ProcessSubPart]:(Part:1)No content to read, m_pi64BytesWritten = 1048576",
          L"[MBDownloadPart::ProcessSubPart]:(Part:1)ProcessSubPart for (1048576 - 2097151) end",
          L"[MBDownloadPart::ProcessPart]:ProcessPart for Part1 end",
          L"[MBDownloadPart::Pause]:Pause for Part1 end"}) {
        EXPECT_NE(std::wstring::npos, strLog.find(text)) << Utf16ToUtf8(text);
    }
}

// A stop or a kill at any moment must leave the count covering only bytes in the file: at
// every progress event, the bytes the count covers are already there.
TEST_F(PartTest, CountCoversOnlyBytesInTheFileAndWritesAreCoalesced) {
    // The 5 extra bytes make the last write a partial buffer, so the flush at the end of the block
    // is covered too.
    const int64_t kSize = (1 << 20) + 5;
    server.AddFile(kPath, kSize, kSeed);
    PrefillTempFile(kSize);
    MakePart(0, 0, kSize - 1);
    std::atomic<int> nBehind{0};
    // The hook runs on the worker's thread inside the progress event, so the worker cannot write
    // on while the file is read back. If the count were raised before the write, the compared
    // bytes would still be fill.
    recorder.hook = [&](uint32_t nEvent) {
        if (nEvent != PART_EVT_PROGRESS) return;
        const size_t cbCounted = static_cast<size_t>(count.load());
        if (ReadFileBytes(TempFile()).compare(0, cbCounted, ContentBytes(kSeed, 0, cbCounted)) != 0) ++nBehind;
    };
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    EXPECT_EQ(S_OK, RunToResult());
    m_pPart->Pause();
    EXPECT_EQ(0, nBehind.load()) << "the count ran ahead of the file";
    ExpectOnlyRange(kSize, 0, kSize - 1);
    EXPECT_EQ(kSize, recorder.BytesReported());
    const size_t nWrites = recorder.Events(PART_EVT_PROGRESS).size();
    // Rounds the division up: with a buffer of B bytes, 2B + 1 bytes take three writes. A larger
    // number would mean that buffers are written out before they are full.
    EXPECT_EQ((kSize + MBD_PART_WRITE_BUFFER - 1) / MBD_PART_WRITE_BUFFER, nWrites) << "one write per full buffer";
}

TEST_F(PartTest, BlockWithNothingToFetchMakesNoRequest) {
    struct Case {
        const char* name;
        int64_t i64Start, i64End, i64Count;
        HRESULT hrInit;
    };
    // In the first case the block is 8388607 - 4194304 + 1 = 4194304 bytes long, exactly the
    // count. In the second the start lies past the end, so the block is empty; InitPart still
    // answers S_OK and the worker ends by itself.
    const Case cases[] = {
        {"count already equals the block length", 4194304, 8388607, 4194304, S_FALSE},
        {"surplus part: block starts beyond its end", 12582912, 10485759, 0, S_OK},
    };
    server.AddFile(kPath, 10485760, kSeed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecorder local;
        // The file only has to exist, so that InitPart keeps the count; its size plays no part
        // here.
        PrefillTempFile(16);
        AtomicInt64 n = c.i64Count;
        MBDownloadPart part(&dwTaskId, 3, c.i64Start, c.i64End, &n);
        local.Attach(&part, &n);
        ASSERT_EQ(c.hrInit, part.InitPart(m_pConnection->get(), L"/file.bin", true, TempBase().c_str(), false));
        ASSERT_EQ(S_OK, part.StartPart(16));
        HRESULT hr = E_FAIL;
        // For the complete block InitPart has already sent S_FALSE as result 1, so the worker's
        // own result is the second. The surplus part gets its first result from the worker.
        ASSERT_TRUE(local.WaitForResult(c.hrInit == S_FALSE ? 2 : 1, &hr));
        part.Pause();
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(S_OK, part.Result());
        // A finished real block still asks for the next one (it may have been stopped
        // before it could); a surplus part does not.
        EXPECT_EQ(c.hrInit == S_FALSE ? 1u : 0u, local.Events(PART_EVT_NEXT_BLOCK).size());
        EXPECT_TRUE(local.Events(PART_EVT_STATE).empty());
        if (c.hrInit == S_FALSE) {
            EXPECT_EQ(1, local.Events(PART_EVT_RESULT)[0].i64Value);
        }
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PartTest, ResumedPartAsksOnlyForTheMissingBytes) {
    const int64_t kSize = 10485760;
    server.AddFile(kPath, kSize, kSeed);
    // The first 1000 bytes of the block are already on disk.
    std::string strFile(static_cast<size_t>(kSize), kFill);
    // The planted bytes are the real content, so the final check can cover the whole block and
    // would show if the resumed part had started at a wrong offset.
    strFile.replace(4194304, 1000, ContentBytes(kSeed, 4194304, 1000));
    WriteFileBytes(TempFile(), strFile);

    MakePart(1, 4194304, 8388607, 1000);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    EXPECT_EQ(S_OK, RunToResult());
    m_pPart->Pause();

    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    // Block start plus count: 4194304 + 1000 = 4195304. The count ends at the full block length,
    // while the progress events add up to the 4193304 bytes fetched in this run.
    EXPECT_EQ("bytes=4195304-8388607", RangeOf(requests[0]));
    EXPECT_EQ(4194304, count.load());
    EXPECT_EQ(4194304 - 1000, recorder.BytesReported());
    ExpectOnlyRange(kSize, 4194304, 8388607);
}

// ---------------------------------------------------------------------------------------
// One attempt: what a response may and may not put into the file.

struct AttemptCase {
    const char* name;
    Fault fault;
    int64_t i64Start;      // block start in a 1 MiB file; the block is 512 KiB
    // For an HTTP error the low digits are the status in hexadecimal: 0x194 is 404, 0x1A0 is 416
    // and 0x1F7 is 503.
    HRESULT hrExpected;
    int64_t i64Written;    // bytes of the block in the file afterwards
};

TEST_F(PartTest, OneAttemptWritesOnlyTheBytesItAskedFor) {
    const int64_t kSize = 1 << 20, kLen = 1 << 19;
    // A body is written only if it is known to start at the requested byte. A 200 carries the file
    // from byte 0, so it is refused for a block at 262144 but accepted for one at 0, where writing
    // stops at the block's end. A shifted 206 is refused before a byte is written. A body cut
    // short keeps what arrived, so the count can serve as the resume point.
    const AttemptCase cases[] = {
        {"plain 206", Fault(), 262144, S_OK, kLen},
        {"Content-Range with unknown total", Fault::Make(Fault::StarTotal), 262144, S_OK, kLen},
        {"chunked body", Fault::Make(Fault::Chunked), 262144, S_OK, kLen},
        {"close-delimited body", Fault::Make(Fault::CloseDelimited), 262144, S_OK, kLen},
        {"404", Fault::MakeStatus(404), 262144, static_cast<HRESULT>(0x80800194), 0},
        {"416", Fault::MakeStatus(416), 262144, static_cast<HRESULT>(0x808001A0), 0},
        {"503 with an HTML body", Fault::MakeStatus(503), 262144, static_cast<HRESULT>(0x808001F7), 0},
        {"200 to a range that does not start at 0", Fault::Make(Fault::IgnoreRange), 262144, E_MBD_PART_INCOMPLETE, 0},
        {"200 to a range that starts at 0", Fault::Make(Fault::IgnoreRange), 0, S_OK, kLen},
        {"206 shifted by 10 bytes", Fault::Make(Fault::WrongStart, 10), 262144, E_MBD_PART_INCOMPLETE, 0},
        {"extra bytes after the announced body", Fault::Make(Fault::ExtraBytes, 5000), 262144, S_OK, kLen},
        {"dropped after 100000 bytes", Fault::Make(Fault::DropAfter, 100000), 262144, E_MBD_PART_INCOMPLETE, 100000},
        {"one byte short", Fault::Make(Fault::DropAfter, kLen - 1), 262144, E_MBD_PART_INCOMPLETE, kLen - 1},
    };
    server.AddFile(kPath, kSize, kSeed);
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        recorder.hook = nullptr;
        PrefillTempFile(kSize);
        const int64_t i64End = c.i64Start + kLen - 1;
        MakePart(0, c.i64Start, i64End);
        ASSERT_EQ(S_OK, Init(true));
        if (c.fault.kind != Fault::None) server.PushFault(kPath, c.fault);

        // Called directly on the test's thread, with no worker and so no retry. Each case makes
        // exactly one request, and the return value is the outcome of that attempt alone.
        EXPECT_EQ(c.hrExpected, m_pPart->ProcessSubPart(c.i64Start, i64End));
        EXPECT_EQ(c.i64Written, count.load());
        m_pPart->Abort();  // closes the file so it can be read back whole
        if (c.i64Written > 0) {
            ExpectOnlyRange(kSize, c.i64Start, c.i64Start + c.i64Written - 1);
        } else {
            // After a refused response the file must be untouched: an error page or misplaced
            // bytes written here would end up in the finished download.
            EXPECT_EQ(std::string(static_cast<size_t>(kSize), kFill), ReadFileBytes(TempFile())) << "foreign bytes";
        }
        EXPECT_EQ(1u, server.Requests().size());
        EXPECT_EQ(nullptr, MBDownloadPartTestPeer::Request(*m_pPart))
            << "the request is closed at the end of the attempt";
    }
    const std::wstring strLog = AllLines();
    EXPECT_NE(std::wstring::npos, strLog.find(L"(Part:0)ProcessSubPart for (262144 - 786431), dwInfo = 404"));
    EXPECT_NE(std::wstring::npos, strLog.find(L"(Part:0)ProcessSubPart for (262144 - 786431), dwInfo = 416"));
}

TEST_F(PartTest, AttemptThatCannotSendReportsNetworkFailure) {
    // The short-lived server finds a free port; once it is destroyed nothing listens there and the
    // connection attempt is refused.
    uint16_t nClosedPort = 0;
    {
        TestHttpServer gone;
        nClosedPort = gone.port();
    }
    Connection closed(nClosedPort);
    MakePart(4, 0, 999);
    // The last argument asks for a secure request; the flags logged below differ from those of a
    // plain request by 0x00800000.
    ASSERT_EQ(S_OK, m_pPart->InitPart(closed.get(), L"/file.bin", true, TempBase().c_str(), true));
    EXPECT_EQ(E_MBD_NETWORK_FAILED, m_pPart->ProcessSubPart(0, 999));
    const auto states = recorder.Events(PART_EVT_STATE);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ(4, states[0].i64Argument);
    EXPECT_EQ(2, states[0].i64Value);
    const std::wstring strLog = AllLines();
    EXPECT_NE(std::wstring::npos, strLog.find(L"MBDownloadPart::OpenRequest -- OpenRequestFlags = 0xA4880000"));
    EXPECT_NE(std::wstring::npos, strLog.find(L"(Part:4)HttpSendRequestExW Error, hr = E8252001"));
}

TEST_F(PartTest, AttemptWithoutUsableFileMakesNoRequest) {
    server.AddFile(kPath, 1000, kSeed);
    MakePart(5, 0, 999);
    ASSERT_EQ(S_OK, Init(true));
    m_pPart->Abort();  // no worker runs: the file is closed here
    EXPECT_FALSE(MBDownloadPartTestPeer::TempFileOpen(*m_pPart));
    std::filesystem::remove(TempFile());
    // Abort leaves the stop event set. It is cleared so that the attempt gets as far as opening
    // the file and fails with the file's error, not because it was stopped.
    MBDownloadPartTestPeer::StopEvent(*m_pPart).Reset();

    EXPECT_EQ(HRESULT_FROM_WIN32(ENOENT), m_pPart->ProcessSubPart(0, 999)) << "the file's own error";
    const auto states = recorder.Events(PART_EVT_STATE);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ(0, states[0].i64Value);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_NE(std::wstring::npos, AllLines().find(L"(Part:5) SetFilePointer fails"));
}

// ---------------------------------------------------------------------------------------
// Without ranges: the single part always starts from the file's first byte.

TEST_F(PartTest, PartWithoutRangesThatEndsEarlyStartsOverWithAMessage) {
    // The part believes the file is 150000 bytes; the server has 100000.
    server.AddFile(kPath, 100000, kSeed);
    // A standing fault answers every request, unlike PushFault, which queues a fault for one
    // request.
    server.SetStandingFault(kPath, Fault::Make(Fault::NoRangeSupport));
    MakePart(3, 0, 150000);
    ASSERT_EQ(S_OK, Init(false));

    // The body ends at 100000 of the expected 150000 bytes. Without ranges the missing 50000
    // cannot be asked for, so the count goes back to 0 and the next attempt has to fetch the file
    // from its first byte.
    EXPECT_EQ(E_MBD_PART_INCOMPLETE, m_pPart->ProcessSubPart(0, 150000));
    EXPECT_EQ(0, count.load());
    const auto messages = recorder.Events(PART_EVT_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    // A body that simply ends early gives 0 as the message's argument; a failed read, as in the
    // next test, gives the error code.
    EXPECT_EQ(0, messages[0].i64Argument);
    EXPECT_EQ(L"(Part:3)No content to read, m_pi64BytesWritten = 0", messages[0].strText);
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_FALSE(server.Requests()[0].hasRange) << "no RANGE header without ranges";
}

TEST_F(PartTest, PartWithoutRangesWhoseReadFailsReportsNetworkFailure) {
    services.networkTimeoutMs = 300;
    server.AddFile(kPath, 100000, kSeed);
    server.SetStandingFault(kPath, Fault::Make(Fault::NoRangeSupport));
    MakePart(0, 0, 100000);
    ASSERT_EQ(S_OK, Init(false));
    // The response stalls for 3 s against a time-out of 300 ms, so the read fails while the body
    // is outstanding.
    server.PushFault(kPath, Fault::MakeStall(3000));

    EXPECT_EQ(E_MBD_NETWORK_FAILED, m_pPart->ProcessSubPart(0, 100000));
    EXPECT_EQ(0, count.load());
    const auto messages = recorder.Events(PART_EVT_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(static_cast<int64_t>(E_MBD_NETWORK_FAILED), messages[0].i64Argument);
    EXPECT_EQ(L"No content to read, i64From = 0, i64To = 100000", messages[0].strText);
    EXPECT_NE(std::wstring::npos, AllLines().find(L"(Part:0)InternetReadFile Error :, hr = E8252001"));
}

TEST_F(PartTest, PartWithoutRangesRefetchesFromTheStartAndIsCompleteAtTheFileSize) {
    const int64_t kSize = 200000;
    server.AddFile(kPath, kSize, kSeed);
    server.SetStandingFault(kPath, Fault::Make(Fault::NoRangeSupport));
    server.PushFault(kPath, Fault::Make(Fault::DropAfter, 30000));
    MakePart(0, 0, kSize);
    ASSERT_EQ(S_OK, Init(false));
    count = 5000;  // left over from an earlier run: must not shift the writes
    // The first response breaks off after 30000 bytes. The second starts at byte 0 again, so the
    // writes must too: continuing at 5000 or 30000 would shift the content. The part is complete
    // when the count equals its end, here the file size of 200000.
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));

    EXPECT_EQ(S_OK, RunToResult());
    m_pPart->Pause();
    EXPECT_EQ(kSize, count.load());
    EXPECT_EQ(ContentBytes(kSeed, 0, kSize), ReadFileBytes(TempFile()));
    // A part without ranges covers the whole file, so there is no next block to ask for.
    EXPECT_TRUE(recorder.Events(PART_EVT_NEXT_BLOCK).empty());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_FALSE(requests[1].hasRange);
}

// ---------------------------------------------------------------------------------------
// The worker through faults: every run ends byte-exact, nothing foreign in the file.

struct WorkerFaultCase {
    const char* name;
    std::vector<Fault> faults;  // for the first requests, one each
    // Counts the failed requests as well as the last, successful one; the number of back-offs must
    // be one less.
    size_t nRequests;
    int64_t i64RetryFrom;       // offset into the block where the second request starts
};

TEST_F(PartTest, WorkerRetriesThroughFaultsAndEndsByteExact) {
    const int64_t kSize = 1 << 20, kStart = 262144, kEnd = 786431;
    services.networkTimeoutMs = 300;
    // A dropped connection keeps its bytes, so the second request starts at 262144 + 100000 =
    // 362144. Refused or stalled responses wrote nothing and are asked for again from the block's
    // start. Extra bytes are cut off without a failure, so there is one request and the -1 is not
    // looked at.
    const WorkerFaultCase cases[] = {
        {"connection dropped mid-block", {Fault::Make(Fault::DropAfter, 100000)}, 2, 100000},
        {"200 to a ranged part", {Fault::Make(Fault::IgnoreRange)}, 2, 0},
        {"shifted Content-Range", {Fault::Make(Fault::WrongStart, 10)}, 2, 0},
        {"extra bytes", {Fault::Make(Fault::ExtraBytes, 5000)}, 1, -1},
        {"503 with an HTML body", {Fault::MakeStatus(503)}, 2, 0},
        {"404 on the first attempts", {Fault::MakeStatus(404), Fault::MakeStatus(404)}, 3, 0},
        {"stall longer than the receive time-out", {Fault::MakeStall(3000)}, 2, 0},
    };
    server.AddFile(kPath, kSize, kSeed);
    for (const WorkerFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        PrefillTempFile(kSize);
        EventRecorder local;
        AtomicInt64 n = 0;
        MBDownloadPart part(&dwTaskId, 0, kStart, kEnd, &n);
        local.Attach(&part, &n);
        ASSERT_EQ(S_OK, part.InitPart(m_pConnection->get(), L"/file.bin", true, TempBase().c_str(), false));
        for (const Fault& f : c.faults) server.PushFault(kPath, f);
        // The services object lives through all cases and keeps adding to its list, so only the
        // sleeps after this point belong to this case.
        const size_t nSleepsBefore = services.Sleeps().size();

        ASSERT_EQ(S_OK, part.StartPart(16));
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(local.WaitForResult(1, &hr));
        part.Pause();
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(kEnd - kStart + 1, n.load());
        ExpectOnlyRange(kSize, kStart, kEnd);

        const auto requests = server.Requests();
        ASSERT_EQ(c.nRequests, requests.size());
        EXPECT_EQ(kStart, requests[0].rangeStart);
        if (c.nRequests > 1) {
            EXPECT_EQ(kStart + c.i64RetryFrom, requests[1].rangeStart);
            EXPECT_EQ(kEnd, requests[1].rangeEnd);
        }
        EXPECT_EQ(c.nRequests - 1, services.Sleeps().size() - nSleepsBefore) << "one back-off per failed attempt";
    }
}

TEST_F(PartTest, BackOffGrowsToSixteenSecondsPlusJitter) {
    server.AddFile(kPath, 4096, kSeed);
    // Dropped connections: a failure the part retries without limit.
    for (int i = 0; i < 7; ++i) server.PushFault(kPath, Fault::Make(Fault::DropAfter, 0));
    MakePart(0, 0, 4095);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    // The bases below alone add up to 63 s, more than the 30 s this call waits, so the test
    // depends on the services recording the back-offs without sitting them out.
    EXPECT_EQ(S_OK, RunToResult());
    m_pPart->Pause();

    // In seconds: the base doubles with each failure and stops at 16, and 1 to 3 whole seconds are
    // added. The third sleep is therefore 5 to 7 s, and the fifth and later ones 17 to 19 s.
    const uint32_t kBase[] = {1, 2, 4, 8, 16, 16, 16};
    const auto sleeps = services.Sleeps();
    ASSERT_EQ(7u, sleeps.size());
    for (size_t i = 0; i < sleeps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0u, sleeps[i] % 1000);
        EXPECT_GE(sleeps[i] / 1000, kBase[i] + 1);
        EXPECT_LE(sleeps[i] / 1000, kBase[i] + 3);
    }
    EXPECT_EQ(7u, log.Count(L"internet failed, retry connection, index = 0"));
}

// ---------------------------------------------------------------------------------------
// Stopping.

TEST_F(PartTest, PauseDuringAReadEndsTheWorkerAndStartPartResumesFromTheCount) {
    const int64_t kSize = 1 << 20;
    server.AddFile(kPath, kSize, kSeed);
    PrefillTempFile(kSize);
    // At 256 KiB per second the 1 MiB block takes about 4 s, which leaves time to pause in the
    // middle of it. The fault is used up by the first request, so the resumed one runs at full
    // speed.
    server.PushFault(kPath, Fault::Make(Fault::RateLimit, 256 * 1024));
    MakePart(0, 0, kSize - 1);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));

    ASSERT_TRUE(WaitUntil([&] { return count.load() > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(S_OK, m_pPart->Pause());
    // Pause has waited for the worker: its result is in.
    EXPECT_FALSE(MBDownloadPartTestPeer::WorkerJoinable(*m_pPart));
    ASSERT_EQ(1u, recorder.Events(PART_EVT_RESULT).size());
    EXPECT_EQ(static_cast<int64_t>(E_ABORT), recorder.Events(PART_EVT_RESULT)[0].i64Value);
    EXPECT_EQ(E_ABORT, m_pPart->Result());
    EXPECT_FALSE(MBDownloadPartTestPeer::TempFileOpen(*m_pPart));
    // The worker has ended, so the count no longer moves and must be the exact byte at which the
    // second request begins.
    const int64_t i64Paused = count.load();
    ASSERT_LT(i64Paused, kSize);
    EXPECT_EQ(i64Paused, recorder.BytesReported());

    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    EXPECT_EQ(S_OK, RunToResult(2));
    m_pPart->Pause();
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(i64Paused, requests[1].rangeStart);
    ExpectOnlyRange(kSize, 0, kSize - 1);
}

TEST_F(PartTest, AbortDuringABlockedReadEndsAtOnceAndStartPartRunsAgain) {
    const int64_t kSize = 65536;
    // The time-out of 30 s and the stall of 10 s both lie far beyond the 2 s allowed below, so
    // only Abort can explain a read that ends in time.
    services.networkTimeoutMs = 30000;
    server.AddFile(kPath, kSize, kSeed);
    PrefillTempFile(kSize);
    server.PushFault(kPath, Fault::MakeStall(10000));
    MakePart(0, 0, kSize - 1);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    ASSERT_TRUE(recorder.WaitForEvent(PART_EVT_STATE, 1, std::chrono::seconds(10))) << "no response head";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the read

    const auto aborted = std::chrono::steady_clock::now();
    // Unlike Pause, Abort does not wait for the worker, so the test has to wait for the result
    // itself.
    EXPECT_EQ(S_OK, m_pPart->Abort());
    HRESULT hr = S_OK;
    ASSERT_TRUE(recorder.WaitForResult(1, &hr, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, std::chrono::seconds(2));
    EXPECT_EQ(E_ABORT, hr);
    EXPECT_NE(std::wstring::npos, AllLines().find(L"Abort for Part0 end"));

    // Started again at once: the previous worker is joined first, then the block completes.
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    EXPECT_EQ(S_OK, RunToResult(2));
    m_pPart->Pause();
    ExpectOnlyRange(kSize, 0, kSize - 1);
}

// A downloader prepares every part before it starts the first worker; a stop that one
// worker gives the others in between (a remote change) holds for their workers.
TEST_F(PartTest, StopGivenBetweenPrepareAndStartHolds) {
    const int64_t kSize = 65536;
    server.AddFile(kPath, kSize, kSeed);
    PrefillTempFile(kSize);
    MakePart(0, 0, kSize - 1);
    ASSERT_EQ(S_OK, Init(true));
    // PrepareRun readies the part for a new run, and StartWorker must not clear a stop given after
    // it. If it did, the Abort in between would be lost and the worker would send a request.
    m_pPart->PrepareRun();
    EXPECT_EQ(E_MBD_PART_PENDING, m_pPart->Result());
    EXPECT_EQ(S_OK, m_pPart->Abort());
    ASSERT_EQ(S_OK, m_pPart->StartWorker());
    EXPECT_EQ(E_ABORT, RunToResult());
    m_pPart->WaitForWorker();
    EXPECT_TRUE(server.Requests().empty()) << "a stopped part sends nothing";
    EXPECT_EQ(0, count.load());
}

TEST_F(PartTest, DestroyingARunningPartStopsItsWorker) {
    server.AddFile(kPath, 1 << 20, kSeed);
    server.PushFault(kPath, Fault::MakeStall(10000));
    MakePart(6, 0, (1 << 20) - 1);
    ASSERT_EQ(S_OK, Init(true));
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    ASSERT_TRUE(recorder.WaitForEvent(PART_EVT_STATE, 1, std::chrono::seconds(10)));
    const auto started = std::chrono::steady_clock::now();
    // The destructor has to break the stalled read and wait for the thread, because the worker
    // uses the part's members. The E_ABORT result is therefore sent before the part is gone, to a
    // recorder that outlives it.
    m_pPart.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    HRESULT hr = S_OK;
    ASSERT_TRUE(recorder.WaitForResult(1, &hr, std::chrono::seconds(1)));
    EXPECT_EQ(E_ABORT, hr);
    EXPECT_NE(std::wstring::npos, AllLines().find(L"~MBDownloadPart : 6\n"));
}

TEST_F(PartTest, ExceptionInsideTheWorkerIsCaughtAndLogged) {
    server.AddFile(kPath, 4096, kSeed);
    MakePart(0, 0, 4095);
    ASSERT_EQ(S_OK, Init(true));
    // The throw passes through the callback into the worker's own code. The worker must catch it,
    // since an exception leaving a thread function would terminate the process.
    recorder.hook = [](uint32_t nEvent) {
        if (nEvent == PART_EVT_NEXT_BLOCK) throw std::runtime_error("from the downloader");
    };
    ASSERT_EQ(S_OK, m_pPart->StartPart(16));
    ASSERT_TRUE(recorder.WaitForEvent(PART_EVT_NEXT_BLOCK, 0, std::chrono::seconds(10)));
    m_pPart->Pause();
    EXPECT_NE(std::wstring::npos, AllLines().find(L"[MBDownloadPart::ProcessPart]:[ProcessPart]Exception occurs"));
    // The exception strikes before a result is sent, so the part stays pending although its block
    // was fetched. Whoever waits only for a result event would not be told.
    EXPECT_TRUE(recorder.Events(PART_EVT_RESULT).empty());
    EXPECT_EQ(E_MBD_PART_PENDING, m_pPart->Result());
}

}  // namespace
