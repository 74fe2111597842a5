// Start: the free space, the target folder, the plan of 4 MiB blocks over the parts
// (or one whole-file part without ranges), and the part events that follow.
#include "MultiBlockDownloader.h"

#include "Platform/Services.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kStart[] = L"MultiBlockDownloader::Start";

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return i == a.size() && !b[i];
}

// The nearest folder that exists: a missing target folder is created later, on the
// file system of its first existing ancestor, whose free space is what counts.
std::wstring ExistingAncestor(std::wstring strFolder) {
    while (!strFolder.empty() && !Platform::PathFileExists(strFolder)) {
        std::wstring strParent = Platform::PathRemoveFileSpec(strFolder);
        if (strParent == strFolder) break;
        strFolder = strParent;
    }
    return strFolder.empty() ? std::wstring(L".") : strFolder;
}

bool FitsNativePath(const std::wstring& strPath) {
    return Platform::NativePath(strPath).size() < Platform::MaxNativePathBytes();
}

// Space for the whole file up front, so the parts write into allocated blocks instead of
// growing the file under each other's feet. Skipped where the file system cannot.
void ReserveTempFile(const std::wstring& strTemp, int64_t i64FileSize, bool bNoZeroFill) {
    Platform::File file = Platform::File::Open(strTemp, Platform::File::Mode::ReadWriteExisting);
    const Platform::File::Reservation eHow =
        bNoZeroFill ? Platform::File::Reservation::SizeOnlyWhereZeroFilled : Platform::File::Reservation::Always;
    const int nErrno = file.IsOpen() ? file.Reserve(i64FileSize, eHow) : file.LastError();
    if (nErrno != 0) {
        TAVRE_LOGA(kSource, kStart, "Reserving %I64d bytes failed, errno = %d", i64FileSize, nErrno);
    }
}

}  // namespace

bool MultiBlockDownloader::AnyPartRunning() const {
    for (const auto& spPart : m_vecParts) {
        if (spPart->Result() == E_MBD_PART_PENDING) return true;
    }
    return false;
}

HRESULT MultiBlockDownloader::Start() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    m_bPiecesStopped = false;
    // The probe's answer serves only the plan this start makes.
    struct DropUnused {
        MultiBlockDownloader& d;
        ~DropUnused() { d.DropFirstRequest(); }
    } dropUnused{*this};
    // A finished file the host names itself is done while it waits at its temporary name.
    if (rec.GetStatus() == TASK_STATUS_COMPLETE && rec.GetHostRenames() && !rec.GetSizeUnknown()) {
        Platform::File temp = Platform::File::Open(rec.GetTempFilePath(), Platform::File::Mode::ReadOnly);
        if (temp.IsOpen() && temp.Size() == rec.GetFileSize()) return E_MBD_NOTHING_TO_DOWNLOAD;
    }
    // Running parts mean a download is under way. A record that says Downloading with no
    // parts comes from a task list saved mid-download: it resumes like a paused one.
    if (rec.GetStatus() == TASK_STATUS_DOWNLOADING) {
        if (AnyPartRunning()) return S_OK;
        // Every part ended but the finish failed (MD5 mismatch, rename) and the status still
        // says Downloading: start over from the saved counts, which verifies and finishes again.
        if (!m_vecParts.empty()) {
            Abort();
            UninitDownload();
        }
    }

    // After a remote change the parts' blocks belong to the old file: probe and plan again.
    if (m_bRemoteChanged) {
        rec.SetConnectionState(0, 0);
        Abort();
        UninitDownload();
        m_bRemoteChanged = false;
    }

    if (!ConnectHandle()) {
        HRESULT hr = InitDownload(rec.GetDownloadUrl().c_str(), rec.GetFilePath().c_str(),
                                  rec.GetFileName().c_str(), rec.GetExpectedMD5().c_str());
        // The task's own server does not answer: a mirror that does takes its place.
        if (FAILED(hr) && hr != E_ABORT) hr = InitFromMirror();
        if (FAILED(hr)) return hr == E_ABORT ? E_ABORT : E_MBD_INIT_FAILED;
    }
    m_bStopping = 0;

    TAVRE_LOGA(kSource, kStart, "Start to download, totally %I64d", static_cast<int64_t>(rec.GetFileSize()));
    if (!rec.GetSizeUnknown() && rec.GetDownloadedBytes() >= rec.GetFileSize()) return E_MBD_NOTHING_TO_DOWNLOAD;

    HRESULT hr = CheckPathLengths();
    if (FAILED(hr)) return hr;
    NormalisePartCount();

    const std::wstring strObjectName = UrlComponents().strUrlPath + UrlComponents().strExtraInfo;
    const bool bSecure = EqualsNoCase(UrlComponents().strScheme, L"https");

    if (!m_vecParts.empty() && m_vecParts.size() == rec.GetPartCount()) {
        if (TempFileHoldsPlan()) return Restart();
        // The file lost bytes the counts claim: the plan is checked and made again.
        TAVRE_LOGA(kSource, kStart, "[TAVRE]Temporary file no longer holds the plan");
        DropParts();
    }

    // The parts create the temporary file as they are initialised, so the folder must
    // exist before the plan is made.
    hr = CreateTargetFolder();
    if (FAILED(hr)) return hr;
    // Parts left from a Start that failed half-way were never started; plan afresh.
    m_vecParts.clear();
    m_bPlanning = true;
    if (!rec.GetSupportPartial()) {
        // Positions of a ranged plan mean nothing to a whole-file part.
        if (rec.GetCurrPosition() > 0 || rec.GetCompleteBytes() > 0) {
            StartPlanOver("the server no longer serves ranges");
        }
        hr = NewPlanWithoutRanges(strObjectName, bSecure);
    } else {
        HRESULT hrLastInit = S_OK;
        bool bAllWritten = false;
        CheckPlanAgainstDisk();
        hr = NewPlanWithRanges(strObjectName, bSecure, &hrLastInit, &bAllWritten);
        if (SUCCEEDED(hr) && bAllWritten) {
            m_bPlanning = false;
            return FinishAllWritten(hrLastInit);
        }
    }
    m_bPlanning = false;
    if (FAILED(hr)) return hr;
    return PrepareFilesAndStart();
}

// A part count of 0 would plan no part at all and wait for ever; one part is the least.
void MultiBlockDownloader::NormalisePartCount() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    if (rec.GetPartCount() == 0) rec.SetPartCount(1);
    if (rec.WriteOffsetList().empty() && m_vecParts.empty()) {
        std::vector<int64_t> vecFrom(rec.WriteFromList().begin(), rec.WriteFromList().end());
        if (vecFrom.empty()) vecFrom.push_back(0);
        rec.SetPartLists(std::vector<int64_t>(1, 0), vecFrom);
    }
}

// Paths have no fixed limit here, only the OS's; fail before any file is touched.
HRESULT MultiBlockDownloader::CheckPathLengths() const {
    if (FitsNativePath(TempFilePath()) && FitsNativePath(m_strTargetFile)) return S_OK;
    HRESULT hr = HRESULT_FROM_WIN32(ENAMETOOLONG);
    TAVRE_LOGA(kSource, kStart, "[ERROR]Path too long, hr = %.8X", static_cast<unsigned>(hr));
    return hr;
}

HRESULT MultiBlockDownloader::CreateTargetFolder() const {
    const std::wstring strFolder = Platform::PathRemoveFileSpec(m_strTargetFile);
    if (strFolder.empty() || Platform::PathFileExists(strFolder)) return S_OK;
    const int nErrno = Platform::CreateDirectoryTree(strFolder);
    if (nErrno == 0) return S_OK;
    const HRESULT hr = HRESULT_FROM_WIN32(nErrno);
    TAVRE_LOGA(kSource, kStart, "[ERROR]SHCreateDirectory() failed!, hr = %.8X", static_cast<unsigned>(hr));
    return hr;
}

HRESULT MultiBlockDownloader::QueryFreeSpace(uint64_t* pu64Free) const {
    std::wstring strFolder = ExistingAncestor(Platform::PathRemoveFileSpec(m_strTargetFile));
    int nErrno = 0;
    if (!Platform::GetServices().FreeBytesAvailable(strFolder, pu64Free, &nErrno)) {
        TAVRE_LOGA(kSource, kStart, "[ERROR]GetDiskFreeSpaceEx failed!, dwErrorCode = %.8X",
                   static_cast<unsigned>(nErrno));
        return E_ACCESSDENIED;
    }
    const std::wstring strTemp = TempFilePath();
    TAVRE_LOGW(kSource, kStart, L"Temp path \"%s\" exist=%d", strTemp.c_str(),
               Platform::PathFileExists(strTemp) ? 1 : 0);
    return S_OK;
}

HRESULT MultiBlockDownloader::Restart() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    TAVRE_LOGA(kSource, kStart, "Restart!");
    uint64_t u64Free = 0;
    HRESULT hr = QueryFreeSpace(&u64Free);
    if (FAILED(hr)) return hr;
    // Without a length there is nothing to compare; a full disk fails the write instead.
    if (rec.GetSizeUnknown()) return RunParts();
    const uint64_t u64Need = static_cast<uint64_t>(rec.GetFileSize() - rec.GetDownloadedBytes()) + MBD_RESTART_MARGIN;
    TAVRE_LOGA(kSource, kStart, "Free %I64u, Request %I64u", u64Free, u64Need);
    if (u64Free < u64Need) {
        TAVRE_LOGA(kSource, kStart, "[ERROR] E_MBD_NO_DISK_SPACE!");
        return E_MBD_NO_DISK_SPACE;
    }
    return RunParts();
}

MBDownloadPart* MultiBlockDownloader::AddPart(uint32_t nIndex, int64_t i64Start, int64_t i64End) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    m_vecParts.push_back(
        std::make_unique<MBDownloadPart>(&rec.TaskId, nIndex, i64Start, i64End, &rec.WriteOffsetList()[nIndex]));
    MBDownloadPart* pPart = m_vecParts.back().get();
    MBDownloadPart::Owner owner;
    owner.pfnEvent = &MultiBlockDownloader::OnPartEvent;
    owner.pContext = this;
    owner.pRecord = &rec;
    owner.pSettings = &Settings();
    pPart->SetOwner(owner);
    pPart->SetAsksWhenIdle(m_bTailTakeover);
    m_bTrickleTakeover = Settings().holdUp.dwStallReliefMs != 0;
    return pPart;
}

// One part over the whole file: the server answers every request from the first byte.
HRESULT MultiBlockDownloader::NewPlanWithoutRanges(const std::wstring& strObjectName, bool bSecure) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    {
        MutexLock lock(m_csPartState);
        m_vecPartState.assign(1, PartState::None);
    }
    if (rec.WriteOffsetList().empty()) return E_UNEXPECTED;
    const bool bLengthUnknown = rec.GetSizeUnknown();
    MBDownloadPart* pPart =
        AddPart(0, m_i64ExistingBytes, bLengthUnknown ? MBD_UNKNOWN_SIZE_END : rec.GetFileSize() - m_i64ExistingBytes);
    pPart->SetLengthUnknown(bLengthUnknown);
    if (pPart->InitPart(ConnectHandle(), strObjectName.c_str(), false, m_strTempBase.c_str(), bSecure) == S_OK) {
        HandOverFirstRequest(*pPart, false);
    }
    rec.SetDownloadedBytes(m_i64ExistingBytes + rec.WriteOffsetList()[0].load());
    rec.SetPartCount(1);
    return S_OK;
}

// One part per configured part, each on a 4 MiB block: a fresh plan lays the first
// blocks out in file order, a resumed one takes each part's block start from the record.
HRESULT MultiBlockDownloader::NewPlanWithRanges(const std::wstring& strObjectName, bool bSecure,
                                                HRESULT* phrLastInit, bool* pbAllWritten) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    const bool bResume = rec.GetCurrPosition() > 0;
    const uint32_t nParts = rec.GetPartCount();
    {
        MutexLock lock(m_csPartState);
        m_vecPartState.clear();
    }
    int64_t i64Written = 0;
    int64_t i64End = 0;
    if (!bResume && rec.WriteFromList().size() >= nParts && nParts > 0) {
        // The block starts and the cursor are laid out together, as a snapshot sees them.
        rec.ChangePlan([&rec, nParts, i64FileSize, this] {
            for (uint32_t i = 0; i < nParts; ++i) {
                rec.WriteFromList()[i] = static_cast<int64_t>(i) * MBD_BLOCK_SIZE + m_i64ExistingBytes;
                if (i < rec.WriteToList().size()) rec.WriteToList()[i] = BLOCK_END_BY_RULE;
            }
            rec.SetCurrPosition(PlannedBlockEnd(rec.WriteFromList()[nParts - 1], BLOCK_END_BY_RULE, i64FileSize));
        });
    }
    for (uint32_t i = 0; i < nParts; ++i) {
        {
            MutexLock lock(m_csPartState);
            m_vecPartState.push_back(PartState::None);
        }
        // A record read from a task list may lack a part's block start or count.
        if (i >= rec.WriteFromList().size() || i >= rec.WriteOffsetList().size()) return E_UNEXPECTED;
        const int64_t i64Start = rec.WriteFromList()[i];
        i64End = PlannedBlockEnd(
            i64Start, i < rec.WriteToList().size() ? rec.WriteToList()[i].load() : BLOCK_END_BY_RULE, i64FileSize);
        MBDownloadPart* pPart = AddPart(i, i64Start, i64End);
        // Several parts write into the file at once only when it has more than one block.
        if (nParts > 1 && i64FileSize > MBD_BLOCK_SIZE) pPart->ShareWrites(&m_writeQueue);
        *phrLastInit = pPart->InitPart(ConnectHandle(), strObjectName.c_str(), true, m_strTempBase.c_str(), bSecure);
        if (i == 0 && !bResume && *phrLastInit == S_OK) HandOverFirstRequest(*pPart, true);
        i64Written += rec.WriteOffsetList()[i].load();
    }
    // Set, not added: a plan made again after a failed one must not count twice.
    rec.SetDownloadedBytes(i64Written + m_i64ExistingBytes + rec.GetCompleteBytes());
    *pbAllWritten = rec.GetDownloadedBytes() >= i64FileSize;
    return S_OK;
}

// Every block was already on disk: verify and finish here, no part is started.
HRESULT MultiBlockDownloader::FinishAllWritten(HRESULT hrLastInit) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    Notify(EVT_PROGRESS, rec.TaskId, rec.GetDownloadedBytes(), hrLastInit);
    MutexLock lock(m_csCompletion);
    m_bVerdictDone = true;
    HRESULT hrReady = CheckReadyToRename();
    if (SUCCEEDED(hrReady)) hrReady = CheckPieces();
    if (FAILED(hrReady)) {
        m_hrVerdict = hrReady;
        return hrReady;
    }
    if (!MD5Check()) {
        m_hrVerdict = E_MBD_MD5_MISMATCH;
        return E_MBD_MD5_MISMATCH;
    }
    HRESULT hr = FinishDownload();
    m_hrVerdict = hr;
    if (FAILED(hr)) {
        // The file is not where the host expects it: that is an error, not a ready task.
        Notify(EVT_STATUS_CHANGED, rec.TaskId, TASK_STATUS_ERROR, hr);
        return hr;
    }
    Notify(EVT_TASK_READY, rec.TaskId, hr, 0);
    return hr;
}

HRESULT MultiBlockDownloader::PrepareFilesAndStart() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const std::wstring strTemp = TempFilePath();
    if (!m_fpTempFile.IsOpen()) {
        // Missing while nothing was written yet; not an error.
        m_fpTempFile = Platform::File::Open(strTemp, Platform::File::Mode::ReadOnly);
    }
    uint64_t u64Free = 0;
    HRESULT hr = QueryFreeSpace(&u64Free);
    if (FAILED(hr)) return hr;
    const int64_t i64FileSize = rec.GetFileSize();
    TAVRE_LOGA(kSource, kStart, "Free %I64u, Total %I64u", u64Free, static_cast<uint64_t>(i64FileSize));
    // Only the bytes still to come need room; those already in the temporary file have it.
    const uint64_t u64Need = static_cast<uint64_t>(std::max<int64_t>(0, i64FileSize - rec.GetDownloadedBytes()));
    if (u64Free < u64Need) {
        TAVRE_LOGA(kSource, kStart, "[ERROR] E_MBD_NO_DISK_SPACE!");
        return E_MBD_NO_DISK_SPACE;
    }
    // The target's write test leaves no empty file at the name, even if the process dies
    // during it: a later run would take that for the finished download.
    if (Platform::TestCreateFile(m_strTargetFile) != 0) {
        TAVRE_LOGA(kSource, kStart, "[ERROR] _wfsopen failed, E_ACCESSDENIED");
        return E_ACCESSDENIED;
    }
    // After the free-space check, which the reserved space would otherwise fail.
    if (rec.GetDownloadedBytes() == 0 && i64FileSize > 0) ReserveTempFile(strTemp, i64FileSize, m_dataPath.bNoZeroFill);
    return RunParts();
}

// Downloading (and the start stamped) before the parts run: a small file can be
// complete, and its task Complete, before StartParts returns. A failure puts both back.
HRESULT MultiBlockDownloader::RunParts() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const uint32_t nPrevStatus = rec.GetStatus();
    const SYSTEMTIME stPrevStart = rec.GetTime(TIME_LAST_START);
    rec.StampTime(TIME_LAST_START);
    rec.SetStatus(TASK_STATUS_DOWNLOADING);
    StartPrefixMd5();
    StartPrefixPieces();
    HRESULT hr = StartParts();
    if (FAILED(hr)) {
        StopPrefixMd5();
        uint32_t nExpected = TASK_STATUS_DOWNLOADING;
        rec.ReplaceStatus(&nExpected, nPrevStatus);
        rec.SetTime(TIME_LAST_START, stPrevStart);
    }
    return hr;
}

HRESULT MultiBlockDownloader::StartParts() {
    // Workers of the previous run (stopped when a part gave up) end first: a result they
    // report late must not count in the new run.
    for (const auto& spPart : m_vecParts) spPart->WaitForWorker();
    {
        // A new run of the parts gets a verdict of its own.
        MutexLock lock(m_csCompletion);
        m_bVerdictDone = false;
        m_hrVerdict = S_OK;
    }
    // A part whose block ends before it starts would only end again: it gets no thread,
    // unless it may take over a tail of a block long enough to split.
    const bool bIdleWork = m_bTailTakeover && m_pTaskInfo->GetFileSize() >= 2 * MBD_TAKEOVER_MIN;
    const bool bRanges = m_pTaskInfo->GetSupportPartial();
    auto idle = [bIdleWork, bRanges](const MBDownloadPart& part) {
        return bRanges && part.BlockStart() > part.BlockEnd() && !bIdleWork;
    };
    const size_t nRun = bRanges ? m_vecParts.size() : std::min<size_t>(1, m_vecParts.size());
    if (bRanges) GiveSourcesToParts();
    // Every part of the run is marked running (or, without a thread, finished) before the
    // first worker starts: a worker that ends at once must not find a sibling with a result
    // of an earlier run and take the run for finished, the last real part to finish must
    // find the idle ones finished, and a stop it gives the others (a remote change, a part
    // that gave up) must not be cleared by their start.
    for (size_t i = 0; i < nRun; ++i) {
        if (idle(*m_vecParts[i])) {
            m_vecParts[i]->SetResult(S_OK);
        } else {
            m_vecParts[i]->PrepareRun();
        }
    }
    if (!m_pTaskInfo->GetSupportPartial()) {
        HRESULT hr = m_vecParts[0]->StartWorker();
        if (FAILED(hr)) {
            TAVRE_FAILED_TRACE(kSource, kStart, hr, "m_vecParts[0]->StartWorker()");
            return hr;
        }
        return S_OK;
    }
    for (size_t i = 0; i < nRun; ++i) {
        if (idle(*m_vecParts[i])) continue;
        HRESULT hr = m_vecParts[i]->StartWorker();
        if (FAILED(hr)) {
            // The parts that never got a worker end here; those started are stopped.
            for (size_t j = i + 1; j < nRun; ++j) {
                if (!idle(*m_vecParts[j])) m_vecParts[j]->SetResult(E_ABORT);
            }
            for (size_t j = i + 1; j-- > 0;) m_vecParts[j]->Abort();
            return hr;
        }
    }
    return S_OK;
}

void MultiBlockDownloader::AssignNextBlock(uint32_t nPartIndex) {
    if (nPartIndex >= m_vecParts.size()) return;
    MBDownloadPart& part = *m_vecParts[nPartIndex];
    if (m_bStopping) {
        // No new block while stopping; the part ends instead of asking again.
        part.SetHasNextBlock(false);
        return;
    }
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    MutexLock lock(m_csAssign);
    if (nPartIndex >= rec.WriteFromList().size() || nPartIndex >= rec.WriteOffsetList().size() ||
        nPartIndex >= rec.WriteToList().size()) {
        part.SetHasNextBlock(false);
        return;
    }
    const int64_t i64Last = rec.GetFileSize() - 1;
    int64_t i64Start = 0;
    int64_t i64End = 0;
    bool bMore = false;
    if (rec.GetCurrPosition() < i64Last) {
        i64Start = rec.GetCurrPosition() + 1;
        const int64_t i64To = NextRunEnd(i64Start);
        i64End = PlannedBlockEnd(i64Start, i64To, rec.GetFileSize());
        // One change for a snapshot: a new block start beside the old block's count
        // would claim the new block as written.
        rec.ChangePlan([&rec, nPartIndex, i64Start, i64To, i64End] {
            rec.WriteFromList()[nPartIndex] = i64Start;
            rec.WriteToList()[nPartIndex] = i64To;
            rec.SetCurrPosition(i64End);
            // The finished block's bytes move from the part's count to the finished total.
            rec.AddCompleteBytes(rec.WriteOffsetList()[nPartIndex].load());
            rec.WriteOffsetList()[nPartIndex] = 0;
        });
        bMore = true;
    } else if (m_bTailTakeover && TakeOverTail(nPartIndex, &i64Start, &i64End)) {
        bMore = true;
    } else if (rec.WriteOffsetList()[nPartIndex].load() == 0) {
        // An idle part that held nothing keeps its empty block: a block [0, 0] with a
        // count of 0 would fetch the first byte again on a restart.
        part.SetHasNextBlock(false);
        part.SetLingers(ShouldLinger(nPartIndex));
        return;
    }
    if (!bMore) part.SetLingers(ShouldLinger(nPartIndex));
    MoveToFasterSource(part, bMore);
    part.SetBlock(i64Start, i64End);
    if (bMore && HasMirrors() && part.HasSource()) NoteRangeSource(i64Start, i64End, part.Source());
    part.SetHasNextBlock(bMore);
}

CZQDownloadTaskInfo::Snapshot MultiBlockDownloader::RecordSnapshot() const {
    MutexLock lock(m_csAssign);
    return m_pTaskInfo->TakeSnapshot();
}

int MultiBlockDownloader::SetPartState(int nPartIndex, PartState eState) {
    MutexLock lock(m_csPartState);
    if (nPartIndex < 0 || static_cast<size_t>(nPartIndex) >= m_vecPartState.size()) return -1;
    m_vecPartState[static_cast<size_t>(nPartIndex)] = eState;
    int nAbove = 0;
    for (PartState e : m_vecPartState) {
        if (e == PartState::None) return -1;
        if (e != PartState::FilePositionFailed) ++nAbove;
    }
    return nAbove;
}

void MultiBlockDownloader::OnPartEvent(uint32_t nEvent, int64_t i64Argument, int64_t i64Value, void* pContext) {
    auto* self = static_cast<MultiBlockDownloader*>(pContext);
    if (!self) return;
    CZQDownloadTaskInfo& rec = *self->m_pTaskInfo;
    switch (nEvent) {
    case PART_EVT_STATE:
        self->SetPartState(static_cast<int>(i64Argument), static_cast<PartState>(i64Value));
        self->OnPartMoved(0);
        break;
    case PART_EVT_RESULT: {
        if (self->OnPartGaveUp(static_cast<HRESULT>(i64Value))) break;
        bool bDecided = false;
        HRESULT hr = self->CheckCompletionOnce(&bDecided);
        // Only the run that decided reports: the host hears the outcome once, and a
        // stopped part (E_ABORT after a pause) is no error of the download.
        const uint32_t nStatus = rec.GetStatus();
        if (bDecided && nStatus == TASK_STATUS_COMPLETE) {
            self->Notify(EVT_STATUS_CHANGED, rec.TaskId, TASK_STATUS_COMPLETE, hr);
            if (self->m_pfnFinished) self->m_pfnFinished(self->m_pNotifyContext, rec.TaskId);
        } else if (nStatus == TASK_STATUS_ERROR || (bDecided && FAILED(hr))) {
            self->Notify(EVT_STATUS_CHANGED, rec.TaskId, TASK_STATUS_ERROR, hr);
        }
        break;
    }
    case PART_EVT_MESSAGE:
        self->Notify(EVT_START_RESULT, static_cast<uint32_t>(i64Argument), i64Value, 0);
        break;
    case PART_EVT_NEXT_BLOCK:
        self->AssignNextBlock(static_cast<uint32_t>(i64Argument));
        break;
    case PART_EVT_REMOTE_CHANGED:
        // With other sources left, only the one that changed goes.
        if (self->DropChangedSource(static_cast<uint32_t>(i64Argument))) break;
        self->OnRemoteChanged(static_cast<uint32_t>(i64Argument));
        break;
    case PART_EVT_SOURCE_FAILED:
        self->OnSourceFailed(static_cast<uint32_t>(i64Argument), static_cast<HRESULT>(i64Value));
        break;
    case PART_EVT_RANGES_IGNORED:
        // Stops every part like a changed file; the next Start fetches in one stream.
        self->m_bNoRanges = true;
        self->OnRemoteChanged(static_cast<uint32_t>(i64Argument));
        break;
    case PART_EVT_MOVED:
        self->OnPartMoved(i64Value);
        break;
    case PART_EVT_PROGRESS:
        if (rec.GetSupportPartial()) {
            rec.AddDownloadedBytes(i64Value);
        } else if (!rec.WriteOffsetList().empty()) {
            // The single part starts every attempt from the first byte again, so its
            // count, not a running sum, is what is on disk.
            rec.SetDownloadedBytes(rec.WriteOffsetList()[0].load());
        }
        self->Notify(EVT_PROGRESS, static_cast<uint32_t>(i64Argument), i64Value, 0);
        break;
    default:
        break;
    }
}
