// Downloads one task: reachability check, connection, probe, a plan of 4 MiB blocks
// over parallel parts writing into one temporary file, MD5 check and rename.
//
// Threads: one controlling thread (the engine's manager thread) calls the lifecycle
// (InitDownload, Start, Pause, Abort, UninitDownload), the probe and the reachability
// check, one call at a time. The parts' workers call in through OnPartEvent, on their
// own threads and at the same time: SetPartState, AssignNextBlock, OnRemoteChanged,
// OnPartGaveUp and the completion check, which also runs the MD5 check and the rename
// (Start runs them itself when every block is on disk already). Notify calls the host
// on the thread that sends the event, a part's worker or the controlling thread; a host
// that waits there for the manager thread waits for itself, since UninitDownload
// waits for the completion check and joins every worker. A host thread reads the
// record through TaskInfo, gets a consistent copy of it from RecordSnapshot, and
// may stop the probe (StopProbe) while the engine keeps the downloader alive.
//
// Notifications under a lock: the MD5 events (and in Start, the final status and
// ready events) are sent under m_csCompletion, so that the check and the rename run
// once and in the order the host hears them. That cannot deadlock: m_csCompletion is
// always taken with no other lock held, and nothing a host may call from a
// notification takes it (the engine's methods take only m_csTasks, m_csAssign, a
// record's m_csFields, the command queue's lock and the callback slot).
#pragma once
#include "CZQDownloadTaskInfo.h"
#include "ConnectionHolder.h"
#include "DataPathOptions.h"
#include "FileWriteQueue.h"
#include "FreeFileNames.h"
#include "TempFileNames.h"
#include "MBDownloadPart.h"
#include "PrefixMd5.h"
#include "PrefixPieces.h"
#include "Platform/File.h"
#include "Utils/ComPtr.h"
#include "Utils/Mutex.h"

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// (event, task id, value, extra): the manager's forwarding function.
typedef void (*PFN_NOTIFY)(uint32_t nEvent, uint32_t nTaskId, int64_t nValue, HRESULT nExtra);
// (notify context, task id): told on the thread that finished the download.
typedef void (*PFN_FINISHED)(void* pContext, uint32_t nTaskId);

constexpr int64_t MBD_BLOCK_SIZE = 0x400000;
constexpr uint64_t MBD_RESTART_MARGIN = 0x2800000;  // 40 MiB
constexpr size_t MBD_ERROR_TEXT_CHARS = 4096;
constexpr size_t MBD_HEADER_MAX_CHARS = 259;  // a header value must fit 260 characters with its zero
constexpr int MBD_MAX_REDIRECTS = 10;
// A takeover leaves each of the two parts at least this much of the split range.
constexpr int64_t MBD_TAKEOVER_MIN = 512 * 1024;

// The last byte of a block: the recorded end when a takeover shortened it, otherwise
// 4 MiB on from its start or the file's last byte. A start beyond the last byte gives a
// block that ends before it starts (nothing to fetch).
inline int64_t PlannedBlockEnd(int64_t i64Start, int64_t i64RecordedEnd, int64_t i64FileSize) {
    if (i64RecordedEnd != BLOCK_END_BY_RULE) return i64RecordedEnd;
    return (i64Start + MBD_BLOCK_SIZE > i64FileSize - 1) ? i64FileSize - 1 : i64Start + MBD_BLOCK_SIZE - 1;
}

class MultiBlockDownloader final : public SyncHolder {
public:
    MultiBlockDownloader(uint32_t dwTaskId, uint32_t dwPartCount);
    ~MultiBlockDownloader();
    MultiBlockDownloader(const MultiBlockDownloader&) = delete;
    MultiBlockDownloader& operator=(const MultiBlockDownloader&) = delete;

    // False when the task record could not be created.
    bool IsValid() const { return static_cast<bool>(m_pTaskInfo); }
    CZQDownloadTaskInfo* TaskInfo() const { return m_pTaskInfo.Get(); }
    void SetNotify(PFN_NOTIFY pfnNotify, void* pContext) {
        m_pfnNotify = pfnNotify;
        m_pNotifyContext = pContext;
    }
    // Told once a run of the parts has finished the download, so that the controlling
    // thread can let the parts go (ReleaseFinishedParts).
    void SetOnFinished(PFN_FINISHED pfnFinished) { m_pfnFinished = pfnFinished; }
    // On the controlling thread: a finished download keeps its record, not its parts.
    void ReleaseFinishedParts() EXCLUDES(m_csCompletion);

    // Lifecycle.
    // A task loaded from a list keeps its name; with existing files kept, no new task takes
    // it. False when out of memory.
    bool HoldLoadedName();
    HRESULT InitDownload(const wchar_t* szURL, const wchar_t* szTargetPath, const wchar_t* szFileName,
                         const wchar_t* szMD5);
    HRESULT Start();
    HRESULT Pause();
    HRESULT Abort();
    HRESULT UninitDownload() EXCLUDES(m_csCompletion);

    // The probe: size and range support; derives a file name when the task has none.
    HRESULT GetInfo(bool bTryPartial, wchar_t* szError /* MBD_ERROR_TEXT_CHARS or null */);
    // Cuts the probe short, from any thread: its request is closed (a read blocked on a
    // stalled server fails at once) and no further try is made; InitDownload (and a Start
    // that probes) then fails with E_ABORT. The caller keeps the downloader alive meanwhile.
    void StopProbe();
    // Before a call that may probe: a stop given earlier no longer counts.
    void AllowProbe() { m_bProbeStopped = false; }
    bool ProbeStopped() const { return m_bProbeStopped; }
    // Well-formed URL, connected machine, resolvable host; pings the resolvers on failure.
    HRESULT CheckServerReachability(const wchar_t* szURL);
    bool IsConnectedNow();
    bool ResolvesNow(const std::string& strHost);
    HRESULT Ping(const char* szAddress);

    // Completion.
    HRESULT CheckCompletion() EXCLUDES(m_csCompletion, m_csPartState);
    bool MD5Check();
    void GetMD5(const wchar_t* szFilePath, std::wstring& szDigest);
    // While ranged parts run with an expected digest, the finished front of the temporary
    // file is hashed on a thread of its own; the check then reads only the rest.
    void StartPrefixMd5();
    std::unique_ptr<PrefixMd5> TakePrefixMd5();
    void StopPrefixMd5() {
        TakePrefixMd5().reset();
        TakePrefixPieces().reset();
    }
    // Bytes from the file's start that are written: up to the first missing byte of a
    // block under way, or the first block not handed out.
    int64_t FinishedPrefix();
    HRESULT FinishDownload();

    // What the task knows of the remote file: size and validators, and whether bytes of
    // it were downloaded (MultiBlockDownloaderResume.cpp).
    struct RemoteIdentity {
        int64_t i64Size = 0;
        bool bSupportPartial = false;
        bool bSizeUnknown = false;
        std::wstring strETag;
        std::wstring strLastModified;
        bool bHasBytes = false;
    };
    RemoteIdentity RecordedIdentity() const;
    // After a good probe: another size or validator than the one the task's bytes came
    // from makes the download start over from zero.
    void StartOverIfRemoteChanged(const RemoteIdentity& prior);
    // After a failed probe: the task keeps what its bytes belong to.
    void KeepIdentityAfterFailedProbe(const RemoteIdentity& prior);
    // Discards the plan and every count; a download that had bytes counts a restart.
    void StartPlanOver(const char* pszWhy) EXCLUDES(m_csAssign);
    // A part saw the remote file change: every part stops feeding bytes.
    void OnRemoteChanged(uint32_t nPartIndex);

    // Plan and part events.
    static void OnPartEvent(uint32_t nEvent, int64_t i64Argument, int64_t i64Value, void* pContext);
    void AssignNextBlock(uint32_t nPartIndex) EXCLUDES(m_csAssign);
    // With nothing left to hand out: part nTaker takes over the second half of the largest
    // range a running part has not taken in yet (MultiBlockDownloaderTakeover.cpp).
    bool TakeOverTail(uint32_t nTaker, int64_t* pi64From, int64_t* pi64To);
    // -1 while a part has reported nothing yet, else how many report more than a failed file position.
    int SetPartState(int nPartIndex, PartState eState) EXCLUDES(m_csPartState);
    // A part's final result: one that gave up fails the task (MultiBlockDownloaderFailure.cpp).
    // True when the result is handled there and the completion check has nothing to add.
    bool OnPartGaveUp(HRESULT hrPart) EXCLUDES(m_csCompletion);

    void Notify(uint32_t nEvent, uint32_t nTaskId, int64_t nValue, HRESULT nExtra) const {
        if (m_pfnNotify) m_pfnNotify(nEvent, nTaskId, nValue, nExtra);
    }
    std::wstring TempFilePath() const { return m_strTempBase + L".tmp"; }
    // Sources an add's probe dropped before the task had a host to tell (EVT_SOURCE_DROPPED).
    void SendUnsentDrops();

    // Engine options, set before InitDownload: idle parts take over the tails of running
    // ones (off by default); with existing files kept, a new download takes a free name.
    void SetTailTakeover(bool bTailTakeover) { m_bTailTakeover = bTailTakeover; }
    // Digests the server states are checked (OPT_SERVER_DIGESTS); parts of one download at
    // one source at most, 0 no cap (OPT_MIRROR_PARTS).
    void SetSourceOptions(bool bServerDigests, uint32_t nMirrorParts) {
        m_bServerDigests = bServerDigests;
        m_nMirrorParts = nMirrorParts;
    }
    void SetDataPath(const DataPathOptions& options) { m_dataPath = options; }
    void SetFreeNames(std::shared_ptr<FreeFileNames> spFreeNames) { m_spFreeNames = std::move(spFreeNames); }
    // Names from servers and URLs follow Windows' rule (Utils/WindowsFileName.h).
    void SetWindowsNames(bool bWindowsNames) { m_bWindowsNames = bWindowsNames; }
    // The engine's temporary files: no two of its tasks share one.
    void SetTempNames(std::shared_ptr<TempFileNames> spTempNames) { m_spTempNames = std::move(spTempNames); }
    // A download the host adds now (not one from a list): a file already at its temporary
    // name is someone else's.
    void SetFreshAdd() { m_bFreshAdd = true; }
    // A copy of the record for the task list, taken while no block is handed out: a list
    // saved while parts run never holds half of a change of the plan.
    CZQDownloadTaskInfo::Snapshot RecordSnapshot() const EXCLUDES(m_csAssign);

private:
    friend class MultiBlockDownloaderTestPeer;
    // InitDownload's steps and the probe's (MultiBlockDownloader.cpp, MultiBlockDownloaderProbe.cpp).
    struct InitSteps;
    struct ProbeSteps;

    ComPtr<CZQDownloadTaskInfo> m_pTaskInfo;
    PFN_NOTIFY m_pfnNotify = nullptr;
    void* m_pNotifyContext = nullptr;
    PFN_FINISHED m_pfnFinished = nullptr;
    std::atomic<HINTERNET> m_hRequest{nullptr};
    // The probe's request, its body unread, until the first part takes it; the last byte
    // it carries and when it was kept.
    std::atomic<HINTERNET> m_hFirstRequest{nullptr};
    int64_t m_i64FirstRequestEnd = -1;
    int64_t m_i64FirstRequestMs = 0;
    bool m_bProbeFeedsPart = false;  // this InitDownload's probe asks for the first block
    int64_t m_i64ExistingBytes = 0;
    // The probe: redirects followed by both tries, the path the first try began on, and
    // whether the task's name came from a probe (a later probe may then replace it).
    int m_nProbeRedirects = 0;
    std::vector<std::wstring> m_vecProbeTargets;  // where this probe's redirects led
    std::wstring m_strProbeOriginPath;
    bool m_bNameFromProbe = false;
    bool m_bWindowsNames = false;
    // The parts' writes, one at a time (declared first: it outlives the parts).
    FileWriteQueue m_writeQueue;
    std::vector<std::unique_ptr<MBDownloadPart>> m_vecParts;
    bool m_bTailTakeover = false;
    bool m_bServerDigests = false;
    uint32_t m_nMirrorParts = 0;
    DataPathOptions m_dataPath;
    // A slow part's whole rest is taken over, not half (with the stall relief on).
    bool m_bTrickleTakeover = false;
    // The free name taken when existing files are kept.
    std::shared_ptr<FreeFileNames> m_spFreeNames;
    std::unique_ptr<FreeFileNames::Hold> m_nameHold;
    std::shared_ptr<TempFileNames> m_spTempNames;
    std::unique_ptr<TempFileNames::Hold> m_tempHold;
    std::wstring m_strTempHoldFor;  // the target path the temporary name was taken for
    bool m_bFreshAdd = false;       // a new add: nothing on disk is the task's yet
    std::atomic<int32_t> m_bStopping{0};
    std::wstring m_strTargetFile;
    std::wstring m_strTempBase;
    Platform::File m_fpTempFile;
    // The part states; nothing is taken under it. May be taken under m_csCompletion.
    Mutex m_csPartState;
    // One change of the plan at a time: a block handed out (the record's block start,
    // cursor and counts with the part's block bounds), a plan started over or cut to the
    // file on disk, and a copy of the plan for the task list. Taken under m_csCompletion
    // (a plan started over) or the engine's m_csTasks (the task list); the record's
    // m_csFields is taken under it.
    mutable Mutex m_csAssign;
    std::vector<PartState> m_vecPartState GUARDED_BY(m_csPartState);
    // The completion check runs once at a time, so the MD5 check and the rename run once.
    // Taken with no other lock held; m_csPartState, m_csAssign, a part's m_csWorker and
    // a record's m_csFields may be taken under it.
    Mutex m_csCompletion;

    // A part whose worker has not reported its result yet.
    bool AnyPartRunning() const;
    // Start's steps (MultiBlockDownloaderPlan.cpp).
    void NormalisePartCount();
    HRESULT CheckPathLengths() const;
    HRESULT CreateTargetFolder() const;
    HRESULT QueryFreeSpace(uint64_t* pu64Free) const;
    HRESULT Restart();
    MBDownloadPart* AddPart(uint32_t nIndex, int64_t i64Start, int64_t i64End);
    HRESULT NewPlanWithoutRanges(const std::wstring& strObjectName, bool bSecure);
    HRESULT NewPlanWithRanges(const std::wstring& strObjectName, bool bSecure, HRESULT* phrLastInit,
                              bool* pbAllWritten);
    HRESULT FinishAllWritten(HRESULT hrLastInit) EXCLUDES(m_csCompletion);
    // Block runs (MultiBlockDownloaderRuns.cpp): the recorded end of the range handed out
    // next from i64Start (BLOCK_END_BY_RULE for a single block), under m_csAssign.
    int64_t NextRunEnd(int64_t i64Start) const;
    // The probe's answer as the first part's request (MultiBlockDownloaderFirstRequest.cpp):
    // the range the probe asks for (its last byte), keeping its request once it has
    // succeeded, handing it to the part of a fresh plan, and closing it unused.
    int64_t ProbeRangeEnd() const;
    void KeepFirstRequest();
    void HandOverFirstRequest(MBDownloadPart& part, bool bRanges);
    void DropFirstRequest() { CloseInternetHandle(m_hFirstRequest); }
    HRESULT PrepareFilesAndStart();
    HRESULT RunParts();
    HRESULT StartParts() EXCLUDES(m_csCompletion);
    // Resume checks (MultiBlockDownloaderResume.cpp): the recorded plan against itself
    // and against the temporary file, before ranged parts resume and before the rename.
    bool PlanIsConsistent() const;
    bool FinishedBytesBeyond(int64_t i64Size) const;
    void CheckPlanAgainstDisk();
    bool TempFileHoldsPlan() const;
    HRESULT CheckReadyToRename() const;
    // Parts stopped by a remote change or by a temporary file that no longer holds the
    // plan: they go, so that Start plans (and probes) afresh.
    void DropParts();

    // *pbDecided: this call ran the MD5 check and the finishing step (MultiBlockDownloaderCompletion.cpp).
    HRESULT CheckCompletionOnce(bool* pbDecided) EXCLUDES(m_csCompletion, m_csPartState);

    // Set while Start lays out a new plan: parts that report then are not all the parts.
    std::atomic<bool> m_bPlanning{false};
    // The outcome of the MD5 check and the finishing step of the current run of the
    // parts, once decided (under m_csCompletion).
    bool m_bVerdictDone GUARDED_BY(m_csCompletion) = false;
    HRESULT m_hrVerdict GUARDED_BY(m_csCompletion) = S_OK;
    // Set by the first part that sees the remote file change; cleared by the Start that
    // probes again.
    std::atomic<bool> m_bRemoteChanged{false};
    // A part saw the server ignore ranges: every later probe of this task plans one stream.
    std::atomic<bool> m_bNoRanges{false};
    // A part moved (i64NowMs) or changed its state (0): the host's view of the connections
    // is refreshed, and a part that got nothing for the stall time is asked again
    // (MultiBlockDownloaderStalls.cpp).
    void OnPartMoved(int64_t i64NowMs);
    // A part without work keeps watching while another one is still in a request.
    bool ShouldLinger(uint32_t nPartIndex) const;
    // Set by StopProbe, cleared by AllowProbe.
    std::atomic<bool> m_bProbeStopped{false};
    // Hashes the digest's first bytes on the temporary file and the check's share of the
    // rest (MultiBlockDownloaderCompletion.cpp).
    void HashRest(Platform::File& file, Platform::Md5& md5, int64_t i64Done, std::wstring& szDigest);
    void CountChunks(int64_t nChunks, float& fLastPercent);
    // The host's and the server's digests over the temporary file (MultiBlockDownloaderDigests.cpp):
    // true when every one that is stated matches. bQuiet: the MD5 check already told the host.
    bool DigestsMatch(bool bQuiet);
    // Mirrors (MultiBlockDownloaderMirrors.cpp): probed after the task's own URL; empty
    // for a task without any that agree. Its connections outlive the parts' workers.
    struct MirrorProbe;
    MirrorSet m_mirrors;
    MirrorProbe ProbeMirror(const std::wstring& strUrl);
    // bFresh: no byte on disk yet, so a mirror's validators are taken as they are now.
    void ProbeMirrors(bool bFresh);
    void NoteDropped(const std::wstring& strUrl, const std::wstring& strWhy, HRESULT hrWhy);
    std::mutex m_csUnsentDrops;
    std::vector<std::pair<std::wstring, HRESULT>> m_vecUnsentDrops;
    bool HasMirrors() const;
    void GiveSourcesToParts();
    // A part ended a block: its source's speed is noted and it may move to a faster one.
    void MoveToFasterSource(MBDownloadPart& part, bool bMore);
    // True when the change is handled by dropping the part's source (others are left).
    bool DropChangedSource(uint32_t nPartIndex);
    void OnSourceFailed(uint32_t nPartIndex, HRESULT hrAttempt);
    // A start whose probe of the task's own URL failed: each mirror in turn becomes the
    // task's URL (the old one a mirror), with the validators its bytes came with.
    HRESULT InitFromMirror();

    // Piece hashes (MultiBlockDownloaderPieces.cpp): every piece is hashed before the
    // rename, a bad one fetched again; E_MBD_MD5_MISMATCH when one stays bad.
    HRESULT CheckPieces();
    bool RefetchRange(Platform::File& file, const PartSource& source, int64_t i64From, int64_t i64To);
    void RefetchPiece(Platform::File& file, int64_t i64First, int64_t i64Last, std::set<uint32_t>& setTried,
                      int nRound);
    std::vector<std::pair<int64_t, uint32_t>> ServedRuns(int64_t i64First, int64_t i64Last);
    PartSource SourceAvoiding(uint32_t nServed, const std::set<uint32_t>& setTried, int nRound, uint32_t* pnSource);
    PartSource OwnSource() const;
    // Which source serves the bytes from each offset on (with mirrors), noted when a range
    // is handed to a part or a part moves mid-block, so a bad piece goes to another. A
    // range just handed out (to i64Through) holds nothing from earlier notes.
    void NoteRangeSource(int64_t i64From, int64_t i64Through, uint32_t nSource);
    std::mutex m_csBlockSources;
    std::map<int64_t, uint32_t> m_mapBlockSource;
    // A pause, stop or removal ends a piece's refetch at once (its request is closed).
    void StopPieceRefetch() {
        m_bPiecesStopped = true;
        CloseInternetHandle(m_hPieceRequest);
    }
    std::atomic<bool> m_bPiecesStopped{false};
    std::atomic<HINTERNET> m_hPieceRequest{nullptr};
    // While ranged parts run, pieces are hashed as the finished front covers them.
    void StartPrefixPieces();
    std::unique_ptr<PrefixPieces> TakePrefixPieces();
    std::mutex m_csPrefixPieces;
    std::unique_ptr<PrefixPieces> m_pPrefixPieces;

    // Last, so it ends before anything its reader looks at.
    std::mutex m_csPrefixMd5;
    std::unique_ptr<PrefixMd5> m_pPrefixMd5;
};
