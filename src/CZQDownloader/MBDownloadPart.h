// One worker of a multi-block download: fetches its blocks with range requests on
// the downloader's connection and writes them in place into the shared temporary file.
//
// Threads: the downloader's controlling thread calls InitPart, StartPart (or PrepareRun
// and StartWorker), Pause and WaitForWorker. Abort may come from any thread (the controlling one, or another part's
// worker when that part gives up). Everything else runs on the part's own worker,
// started by StartPart: ProcessPart, ProcessSubPart and the private steps. SendEvent
// calls the downloader on the worker with no lock of the part held; the downloader sets
// the next block (m_i64Start, m_i64End, m_bHasNextBlock) from inside that event, on the
// worker, under its m_csAssign. Only one worker runs per part: StartPart joins the last.
#pragma once
#include "CZQDownloadTaskInfo.h"
#include "ConnectionHolder.h"
#include "MirrorSet.h"
#include "PartWriteBuffer.h"
#include "Platform/File.h"
#include "Utils/Mutex.h"
#include "tavre/tavre.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// (event, argument, value, context), called on the thread that sends the event.
typedef void (*PFN_PART_EVENT)(uint32_t nEvent, int64_t i64Argument, int64_t i64Value, void* pContext);

enum : uint32_t {
    PART_EVT_STATE = 0,       // value: a PartState, as a number
    PART_EVT_RESULT = 1,      // value: the part's result
    PART_EVT_MESSAGE = 2,     // argument: HRESULT; value: address of a message text
    PART_EVT_NEXT_BLOCK = 3,  // ranged block done, asks for the next one
    PART_EVT_PROGRESS = 6,    // argument: task id; value: bytes just written
    PART_EVT_REMOTE_CHANGED = 7,  // the response shows another version of the file
    PART_EVT_RANGES_IGNORED = 8,  // the same version, but not the range asked for
    PART_EVT_MOVED = 9,           // bytes came in (at most a few times a second per part)
    PART_EVT_SOURCE_FAILED = 10,  // an attempt at the part's source failed (value: its result); the
                                  // downloader may give the part another source (SetSource)
};

// Where a part's attempt stands, as it reports it (PART_EVT_STATE), and the downloader's
// mark for a part whose worker has reported its result.
enum class PartState : int32_t {
    None = -1,               // nothing reported yet
    FilePositionFailed = 0,  // the temporary file could not be opened at the part's position
    HeadReceived = 1,        // the response head is in
    SendReceiveFailed = 2,   // the request could not be sent or its answer not received
    Finished = 3,
};

// The largest read under a rate limit; otherwise a read fills what the write buffer has room for.
constexpr size_t MBD_PART_READ_BUFFER = 16384;
// The end given to the single part of a download whose server sent no length: the body,
// not the end, says when it is complete. Far below the limit, so that offset sums stay
// representable.
constexpr int64_t MBD_UNKNOWN_SIZE_END = INT64_MAX / 4;
constexpr size_t MBD_MESSAGE_CHARS = 4096;

class MBDownloadPart final : public SyncEventHandler {
public:
    MBDownloadPart(const uint32_t* pdwTaskId, uint32_t nPartIndex, int64_t i64Start, int64_t i64End,
                   AtomicInt64* pi64BytesWritten);
    ~MBDownloadPart();
    MBDownloadPart(const MBDownloadPart&) = delete;
    MBDownloadPart& operator=(const MBDownloadPart&) = delete;

    // Opens this part's descriptor on szTempBase + ".tmp" (with ranges an existing file is
    // resumed, otherwise the file is created or emptied and the count set to 0). S_OK,
    // S_FALSE when the block is already complete, E_INVALIDARG, E_MBD_TEMP_FILE_FAILED.
    // Called once, on the controlling thread, before the first StartPart.
    HRESULT InitPart(HINTERNET hConnect, const wchar_t* szObjectName, bool bSupportPartial, const wchar_t* szTempBase,
                     bool bSecure);
    // Joins a previous worker (one stopped by Abort may still be ending), resets the stop
    // signal and starts a new worker. E_UNEXPECTED when no thread can be started.
    HRESULT StartPart(uint32_t uPartUnit) EXCLUDES(m_csWorker);
    // StartPart in two steps, for a downloader that starts several parts: PrepareRun joins
    // the previous worker, resets the stop signal and marks the part running; StartWorker
    // starts the worker. A stop given in between holds for that worker.
    void PrepareRun();
    HRESULT StartWorker() EXCLUDES(m_csWorker);
    // Sets the stop signal and waits for the worker.
    HRESULT Pause();
    // Sets the stop signal and closes the request without waiting; the file is left to a
    // worker that still runs.
    HRESULT Abort() EXCLUDES(m_csWorker);
    // Waits for a worker told to stop by Pause or Abort; the part itself stays.
    void WaitForWorker() { JoinWorker(); }

    // Tail takeover, under the downloader's m_csAssign. The bytes of the current block not
    // yet taken in from the network (0 without ranges or without a block).
    int64_t UnclaimedBytes();
    // Gives [*pi64From, *pi64To], the second half of what is not taken in yet, to another
    // part and ends this block before it. False when less than twice i64MinBytes is left.
    // bAll: everything not taken in yet (a part far slower than the taker).
    bool GiveUpTail(int64_t i64MinBytes, int64_t* pi64From, int64_t* pi64To, bool bAll = false);
    // Bytes per second taken in since the current block began; -1 while too early to
    // tell (bFinished: the block just ended, its rate holds however short it was).
    double BlockRate(int64_t i64NowMs, bool bFinished = false);

    // Stall relief, from another part's worker: a request that got no bytes for
    // i64AfterMs is closed, and the worker asks for its rest again at once. True when
    // it was closed.
    bool RelieveIfStalled(int64_t i64NowMs, int64_t i64AfterMs);
    // Its answer is in and its body is being read.
    bool Connected() const { return m_bConnected; }
    // Failed attempts in a row of the current block.
    int FailuresInARow() const { return m_nFailuresInARow; }
    static int64_t NowMs();
    // A new block (or none) from AssignNextBlock, on this part's own thread.
    void SetBlock(int64_t i64Start, int64_t i64End);
    // Whether the worker goes on after the current block, also set from inside the event.
    void SetHasNextBlock(bool bHasNextBlock) { m_bHasNextBlock = bHasNextBlock; }
    // Without a next block: asks again a little later (others still run and may stall).
    void SetLingers(bool bLingers) { m_bLingers = bLingers; }
    bool InRequest() const { return m_bInRequest; }
    // Bytes per second of the last block this part completed (0: none yet).
    double LastRate() const { return m_dLastRate; }
    int64_t BlockStart() const { return m_i64Start; }
    int64_t BlockEnd() const { return m_i64End; }

    // Who hears the part: the event function and its context, and what the part reads of
    // its download (the task record and the engine options; null for a part on its own).
    // Set on the controlling thread before InitPart.
    struct Owner {
        PFN_PART_EVENT pfnEvent = nullptr;
        void* pContext = nullptr;
        CZQDownloadTaskInfo* pRecord = nullptr;
        const ConnectionSettings* pSettings = nullptr;
    };
    void SetOwner(const Owner& owner) {
        m_pfnPartEvent = owner.pfnEvent;
        m_pEventContext = owner.pContext;
        m_pRecord = owner.pRecord;
        m_pSettings = owner.pSettings;
    }
    // A download with mirrors: the source the next request goes to, with its own
    // connection and validators (null: the record's). Set on the controlling thread before
    // the worker starts, or on the worker from inside its events.
    void SetSource(uint32_t nSource, const PartSource* pSource);
    uint32_t Source() const { return m_nSource; }
    bool HasSource() const { return m_pSource != nullptr; }
    // A part without a block of its own still asks for work (it may take over a tail).
    void SetAsksWhenIdle(bool bAsks) { m_bAsksWhenIdle = bAsks; }
    // Without ranges and without a length: a clean end of the body completes the part,
    // a body cut short fails the attempt. Set by the downloader before InitPart.
    void SetLengthUnknown(bool bUnknown) { m_bLengthUnknown = bUnknown; }
    bool LengthUnknown() const { return m_bLengthUnknown; }

    // The part's result: E_MBD_PART_PENDING while its worker runs.
    HRESULT Result() const { return m_hrResult; }
    void SetResult(HRESULT hr) { m_hrResult = hr; }
    // Tells the worker to stop feeding bytes, without closing anything.
    void SignalStop() { m_hEvent.Set(); }
    bool StopSignalled() { return m_hEvent.IsSet(); }
    // The download's parts write one at a time through pQueue. Set before the first start.
    void ShareWrites(FileWriteQueue* pQueue) { m_writeBuffer.ShareWrites(pQueue); }

    // The probe's request, its answer's head in and its body unread, carrying the file's
    // bytes [i64From, i64To]: the first attempt that starts there reads it instead of
    // asking again. Set on the controlling thread before the worker starts; the part
    // closes it if no attempt uses it.
    void AdoptRequest(HINTERNET hRequest, int64_t i64From, int64_t i64To);
    // It holds an adopted request its worker has not read yet (the task's own server's).
    bool HasAdoptedRequest() const { return m_hAdopted.load() != nullptr; }

    // One attempt: a request for [i64From, i64To] written at the part's position.
    HRESULT ProcessSubPart(int64_t i64From, int64_t i64To);
    // The worker loop over blocks and attempts.
    HRESULT ProcessPart();

private:
    friend class MBDownloadPartTestPeer;

    const uint32_t m_nPartIndex;
    uint32_t m_uPartUnit = 16;
    int64_t m_i64Start;
    // Another part's takeover may move it down while this worker reads (TakeIn).
    AtomicInt64 m_i64End;
    AtomicInt64* const m_pi64BytesWritten;
    const uint32_t* const m_pdwTaskId;
    PFN_PART_EVENT m_pfnPartEvent = nullptr;
    void* m_pEventContext = nullptr;
    std::thread m_hThread;
    HINTERNET m_hConnect = nullptr;
    std::atomic<HINTERNET> m_hRequest{nullptr};
    std::atomic<HINTERNET> m_hAdopted{nullptr};
    int64_t m_i64AdoptedFrom = 0;
    int64_t m_i64AdoptedTo = -1;
    std::wstring m_szTempFile;
    std::wstring m_szObjectName;
    bool m_bSecure = false;
    bool m_bSupportPartial = false;
    bool m_bLengthUnknown = false;
    std::atomic<HRESULT> m_hrResult{E_MBD_PART_PENDING};
    bool m_bHasNextBlock = false;
    Platform::File m_hTempFile;

    CZQDownloadTaskInfo* m_pRecord = nullptr;
    const ConnectionSettings* m_pSettings = nullptr;
    const PartSource* m_pSource = nullptr;
    uint32_t m_nSource = MirrorSet::kNone;
    bool m_bSourceSwitched = false;  // worker only: set by SetSource from inside an event
    // Validators of the part's source: its own with mirrors, else the record's.
    std::wstring SourceETag() const;
    std::wstring SourceLastModified() const;
    std::wstring SourceIfRange() const;
    // After a failed attempt at a source of a download with mirrors: true when the
    // downloader gave the part another source to ask at once.
    bool MovedToAnotherSource(HRESULT hr);
    bool m_bAsksWhenIdle = false;

    HRESULT OpenTempFile(const wchar_t* szTempBase);
    HRESULT OpenRequest(int64_t i64From, int64_t i64To);
    // The adopted request when it starts at i64From (*pi64To cut to what it carries).
    bool TakeAdopted(int64_t i64From, int64_t* pi64To);
    void SetConnectionOptions();
    HRESULT SendAndReceiveHead(int64_t i64From, int64_t i64To);
    HRESULT CheckResponse(HINTERNET hRequest, int64_t i64From, int64_t i64To);
    bool RemoteChanged(HINTERNET hRequest, uint32_t dwStatus) const;
    bool SameVersion(HINTERNET hRequest) const;
    const ConnectionSettings::HoldUp& HoldUp() const;
    HRESULT ReadBody(HINTERNET hRequest, int64_t i64From, int64_t i64To);
    // Holds the read loop to the engine's rate limit; returns at once on a stop.
    void WaitForRateLimit(uint32_t cbRead);
    uint32_t ReadUnit() const;
    HRESULT ReadFailed(int64_t i64From, int64_t i64To);
    // Takes bytes read into m_writeBuffer's room; the count advances only with bytes in the file, and
    // a failed write gives its errno's HRESULT.
    HRESULT CommitBuffered(size_t cbData);
    HRESULT FlushWrites();
    HRESULT WriteDone(HRESULT hr, size_t cbWritten);
    HRESULT EndOfBody(HRESULT hrIncomplete);
    // How many of cbRead bytes belong to the block (at most i64Limit), counted as taken
    // in under m_csEnd so that a takeover never cuts the block below them.
    size_t TakeIn(size_t cbRead, int64_t i64Limit);
    int64_t ClaimedLocked() const;
    HRESULT ResponseEnded();
    // hr holds the latest result, so an exception still leaves the last one.
    void RunBlocks(HRESULT& hr);
    void AskForNextBlock(HRESULT& hr);
    void FetchBlock(HRESULT& hr);
    void FinishWorker(HRESULT hr) EXCLUDES(m_csWorker);
    void JoinWorker();
    // The count at which the current block is complete: its length with ranges, the
    // file size (m_i64End) for the single part without ranges.
    int64_t CompleteCount() const;
    bool IsComplete() const;
    void SendEvent(uint32_t nEvent, int64_t i64Argument, int64_t i64Value);
    static void PartThreadProc(MBDownloadPart* pPart);
    // Keeps why an attempt failed in the task record, for the host, and names it in the log.
    void RecordCause(const FailureCause& cause) const;

    // Guards m_hTempFile against Abort while a worker may write through it: Abort closes
    // the file only when no worker runs, otherwise the worker closes it at its end. The
    // worker writes through the file without it. Nothing is taken under it; it may be
    // taken under the downloader's m_csCompletion (Abort from a part that gave up).
    Mutex m_csWorker;
    bool m_bWorkerRunning GUARDED_BY(m_csWorker) = false;
    // Used only by the worker, between the reads of one attempt.
    PartWriteBuffer m_writeBuffer;
    // The block end against the bytes taken in: held by the worker for each read's
    // share and by a takeover while it moves m_i64End.
    std::mutex m_csEnd;
    int64_t m_i64Accepted = 0;  // bytes of the block taken in (written or held), under m_csEnd
    int64_t m_i64BlockBytes = 0;    // taken in since m_i64BlockSinceMs, under m_csEnd
    int64_t m_i64BlockSinceMs = 0;  // when the current block's first request went out, under m_csEnd

    // Stall relief and the connection state a host sees.
    std::atomic<int64_t> m_i64ActivityMs{0};  // the last byte (or the request going out)
    std::atomic<bool> m_bInRequest{false};
    std::atomic<bool> m_bRelieved{false};
    std::atomic<bool> m_bRateWait{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_nFailuresInARow{0};
    int64_t m_i64MovedSentMs = 0;  // worker only
    bool m_bAnswerGone = false;    // worker only: the file is no longer there
    bool m_bLingers = false;       // set from inside the next-block event
    uint32_t m_dwRetryAfterSec = 0;  // worker only: the latest refusal's Retry-After
    std::atomic<double> m_dLastRate{0.0};
    void AskForWork();
    uint32_t RetryWaitSeconds(int& nAttempt) const;
    // Why the latest answer cannot be used as a range (worker only).
    HRESULT RangeRefused(const wchar_t* pszWhy);
    void NoteActivity();
};
