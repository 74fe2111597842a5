// The downloader's lifecycle: construction, InitDownload (reachability, connection,
// probe, target and temporary names, data already on disk), Pause, Abort, UninitDownload.
#include "MultiBlockDownloader.h"

#include "Utils/Logger.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t* const kInitDownload = L"MultiBlockDownloader::InitDownload";
const wchar_t* const kUninitDownload = L"MultiBlockDownloader::UninitDownload";
// Every numbered name is taken (the system's "file exists").
constexpr HRESULT kNoFreeName = static_cast<HRESULT>(0x800700B7);

bool IsEmpty(const wchar_t* sz) { return sz == nullptr || *sz == L'\0'; }

// Both the target and its temporary file must be paths the OS accepts.
bool FitsNativePath(const std::wstring& strPath) {
    return Platform::NativePath(strPath).size() < Platform::MaxNativePathBytes();
}

}  // namespace

struct MultiBlockDownloader::InitSteps {
    static int64_t BytesAlreadyOnDisk(MultiBlockDownloader& d, bool* pbFromTarget);
    static HRESULT ConnectAndProbe(MultiBlockDownloader& d, const wchar_t* szURL);
    static HRESULT PrepareTargetNames(MultiBlockDownloader& d);
    static HRESULT TakeFreeName(MultiBlockDownloader& d);
    static HRESULT TakeTempName(MultiBlockDownloader& d);
    static HRESULT TakeStockOfDisk(MultiBlockDownloader& d);
};

// The size of a complete target, or of the saved parts; stamps the start of a fresh task.
int64_t MultiBlockDownloader::InitSteps::BytesAlreadyOnDisk(MultiBlockDownloader& d, bool* pbFromTarget) {
    *pbFromTarget = false;
    if (!Platform::PathIsDirectory(d.m_strTargetFile)) {
        Platform::File target = Platform::File::Open(d.m_strTargetFile, Platform::File::Mode::ReadOnly);
        const int64_t i64Size = target.IsOpen() ? target.Size() : -1;
        if (i64Size >= 0) {
            *pbFromTarget = true;
            return i64Size;
        }
    }
    const std::vector<int64_t> vecWriteOffset = d.m_pTaskInfo->GetWriteOffset();
    const int64_t i64Sum = std::accumulate(vecWriteOffset.begin(), vecWriteOffset.end(), int64_t{0});
    if (i64Sum == 0) d.m_pTaskInfo->StampTime(TIME_START);
    return i64Sum;
}

HRESULT MultiBlockDownloader::InitSteps::ConnectAndProbe(MultiBlockDownloader& d, const wchar_t* szURL) {
    if (d.ProbeStopped()) return E_ABORT;
    if (FAILED(d.CheckServerReachability(szURL))) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - CheckServerReachability failed");
        return E_MBD_SERVER_FAILED;
    }
    // Credential headers belong to the host's URL, even after a redirect changed the task's.
    Platform::UrlComponents given;
    if (d.m_pTaskInfo->GetHeaderOrigin().empty() && Platform::InetCrackUrl(szURL, &given)) {
        d.m_pTaskInfo->SetHeaderOrigin(Platform::InetUrlOrigin(given));
    }
    d.SetHeaderOrigin(d.m_pTaskInfo->GetHeaderOrigin());
    if (FAILED(d.CreateConnection(szURL))) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - CreateConnection failed");
        return E_MBD_SERVER_FAILED;
    }
    // The text is for diagnosis only; the second try goes without ranges.
    wchar_t szError[MBD_ERROR_TEXT_CHARS] = L"";
    HRESULT hr = d.GetInfo(true, szError);
    // A stopped probe makes no second try.
    if (FAILED(hr) && !d.ProbeStopped()) hr = d.GetInfo(false, szError);
    if (FAILED(hr)) {
        TAVRE_LOGA(kSource, kInitDownload, d.ProbeStopped() ? "[TAVRE]GetInfo stopped" : "[TAVRE]GetInfo failed!");
        return d.ProbeStopped() ? E_ABORT : E_MBD_SERVER_FAILED;
    }
    return S_OK;
}

HRESULT MultiBlockDownloader::InitSteps::PrepareTargetNames(MultiBlockDownloader& d) {
    // The separator is added even after a path that ends in one.
    d.m_strTargetFile = d.m_pTaskInfo->GetFilePath() + L"/" + d.m_pTaskInfo->GetFileName();
#ifdef _WIN32
    // A colon in the name would open an alternate data stream of another file.
    if (d.m_pTaskInfo->GetFileName().find(L':') != std::wstring::npos) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - name holds a colon");
        return E_INVALIDARG;
    }
#endif
    HRESULT hr = TakeTempName(d);
    if (FAILED(hr)) return hr;
    if (!FitsNativePath(d.m_strTargetFile) || !FitsNativePath(d.TempFilePath())) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - target path too long");
        return E_INVALIDARG;
    }
    return S_OK;
}

// The task's temporary file is its own alone; a name already settled for this target stays.
HRESULT MultiBlockDownloader::InitSteps::TakeTempName(MultiBlockDownloader& d) {
    CZQDownloadTaskInfo& rec = *d.m_pTaskInfo;
    const std::wstring strFolder = rec.GetFilePath();
    const std::wstring strName = rec.GetFileName();
    if (!d.m_tempHold || d.m_strTempHoldFor != d.m_strTargetFile) {
        // Without the engine's registry (a downloader on its own) only the disk is looked at.
        std::shared_ptr<TempFileNames> spNames = d.m_spTempNames ? d.m_spTempNames : std::make_shared<TempFileNames>();
        d.m_tempHold.reset();
        // A task from a list (or an earlier start) wrote the file at its name; a new add
        // wrote nothing yet.
        d.m_tempHold = spNames->Take(strFolder, strName, rec.GetTempName(), !d.m_bFreshAdd);
        if (!d.m_tempHold) {
            TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - no free temporary file name");
            return kNoFreeName;
        }
        d.m_strTempHoldFor = d.m_strTargetFile;
        const std::wstring& strTaken = d.m_tempHold->Name();
        rec.SetTempName(strTaken == TempFileNames::UsualName(strName) ? std::wstring() : strTaken);
    }
    const std::wstring& strPath = d.m_tempHold->Path();
    d.m_strTempBase = strPath.substr(0, strPath.size() - 4);  // without ".tmp"
    return S_OK;
}

// With existing files kept, the first name a download takes is a free one: nothing at
// the name it was given or found is taken as its own, nor deleted.
HRESULT MultiBlockDownloader::InitSteps::TakeFreeName(MultiBlockDownloader& d) {
    if (!d.m_spFreeNames || d.m_nameHold) return S_OK;
    const std::wstring strWanted = d.m_pTaskInfo->GetFileName();
    d.m_nameHold = d.m_spFreeNames->TakeFree(d.m_pTaskInfo->GetFilePath(), strWanted);
    if (!d.m_nameHold) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - no free file name");
        return kNoFreeName;
    }
    d.m_pTaskInfo->SetRequestedFileName(strWanted);
    d.m_pTaskInfo->SetFileName(d.m_nameHold->Name());
    d.m_bNameFromProbe = false;  // a later probe keeps the name taken
    return S_OK;
}

HRESULT MultiBlockDownloader::InitSteps::TakeStockOfDisk(MultiBlockDownloader& d) {
    bool bFromTarget = false;
    d.m_i64ExistingBytes = BytesAlreadyOnDisk(d, &bFromTarget);
    d.m_pTaskInfo->SetDownloadedBytes(d.m_i64ExistingBytes);
    if (!d.m_pTaskInfo->GetSupportPartial()) d.m_pTaskInfo->SetPartCount(1);

    // Only a target file of the right size is complete. Saved parts that add up to the
    // size still sit in the temporary file, which Start verifies and renames.
    // Without a length no target can be shown complete: it is fetched again.
    if (bFromTarget && !d.m_pTaskInfo->GetSizeUnknown() && d.m_i64ExistingBytes == d.m_pTaskInfo->GetFileSize()) {
        return S_FALSE;
    }
    if (d.m_i64ExistingBytes != 0) {
        // A target of the wrong size is discarded; saved part counts point at no target.
        d.m_i64ExistingBytes = 0;
        d.m_pTaskInfo->SetDownloadedBytes(0);
        Platform::RemoveFile(d.m_strTargetFile);
    }
    return S_OK;
}

MultiBlockDownloader::MultiBlockDownloader(uint32_t dwTaskId, uint32_t dwPartCount) {
    // A download has at least one part.
    void* pv = nullptr;
    if (SUCCEEDED(CreateTaskInfo(&pv, dwTaskId, std::max<uint32_t>(dwPartCount, 1))) && pv != nullptr) {
        m_pTaskInfo = ComPtr<CZQDownloadTaskInfo>::Attach(
            static_cast<CZQDownloadTaskInfo*>(static_cast<ITAVRETaskInfo*>(pv)));
    }
}

MultiBlockDownloader::~MultiBlockDownloader() {
    // No part thread may outlive the record and the file it writes through.
    UninitDownload();
    m_fpTempFile.Close();
}

bool MultiBlockDownloader::HoldLoadedName() {
    const std::wstring strName = m_pTaskInfo->GetFileName();
    if (!m_spFreeNames || m_nameHold || strName.empty()) return true;
    try {
        m_nameHold = m_spFreeNames->TakeAsIs(m_pTaskInfo->GetFilePath(), strName);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

HRESULT MultiBlockDownloader::InitDownload(const wchar_t* szURL, const wchar_t* szTargetPath,
                                           const wchar_t* szFileName, const wchar_t* szMD5) {
    HRESULT hr = S_OK;
    if (IsEmpty(szURL) || IsEmpty(szTargetPath)) {
        TAVRE_LOGA(kSource, kInitDownload, "[TAVRE]InitDownload - szURL or szTargetPath failed");
        hr = E_INVALIDARG;
    } else {
        m_pTaskInfo->SetDownloadUrl(szURL);
        m_pTaskInfo->SetFilePath(szTargetPath);
        if (!IsEmpty(szFileName)) {
            m_pTaskInfo->SetFileName(szFileName);
            m_bNameFromProbe = false;  // a name handed in stays, even one a probe found earlier
        }
        if (szMD5 != nullptr) m_pTaskInfo->SetExpectedMD5(szMD5);
        m_hEvent.Reset();
        const RemoteIdentity prior = RecordedIdentity();
        // A task with bytes resumes: the probe's answer would only be sent in vain.
        m_bProbeFeedsPart = m_dataPath.bProbeIsFirstRequest && !prior.bHasBytes;
        hr = InitSteps::ConnectAndProbe(*this, szURL);
        if (SUCCEEDED(hr)) {
            // A server that ignored ranges after saying it serves them is fetched in one stream.
            if (m_bNoRanges) m_pTaskInfo->SetSupportPartial(false);
            StartOverIfRemoteChanged(prior);
            ProbeMirrors(!RecordedIdentity().bHasBytes);
        } else {
            KeepIdentityAfterFailedProbe(prior);
        }
        if (SUCCEEDED(hr)) hr = InitSteps::TakeFreeName(*this);
        if (SUCCEEDED(hr)) hr = InitSteps::PrepareTargetNames(*this);
        if (SUCCEEDED(hr)) hr = InitSteps::TakeStockOfDisk(*this);
    }
    m_pTaskInfo->SetStatus(TASK_STATUS_WAITING);
    return hr;
}

HRESULT MultiBlockDownloader::Pause() {
    const uint32_t dwStatus = m_pTaskInfo->GetStatus();
    DropFirstRequest();
    if (dwStatus == TASK_STATUS_PAUSE) return S_OK;
    if (dwStatus == TASK_STATUS_DOWNLOADING) m_pTaskInfo->SetStatus(TASK_STATUS_PAUSE);
    m_hEvent.Set();
    StopPieceRefetch();
    for (const auto& spPart : m_vecParts) {
        if (!spPart->StopSignalled()) spPart->SignalStop();
    }
    for (const auto& spPart : m_vecParts) spPart->Pause();
    StopPrefixMd5();
    // Only a running download has time since its last start to add.
    if (dwStatus == TASK_STATUS_DOWNLOADING) m_pTaskInfo->StampTime(TIME_DURATION);
    return S_OK;
}

HRESULT MultiBlockDownloader::Abort() {
    if (m_pTaskInfo->GetStatus() == TASK_STATUS_DOWNLOADING) {
        m_pTaskInfo->SetStatus(TASK_STATUS_PAUSE);
        m_pTaskInfo->StampTime(TIME_DURATION);
    }
    m_hEvent.Set();
    StopPieceRefetch();
    DropFirstRequest();
    for (const auto& spPart : m_vecParts) spPart->Abort();
    StopPrefixMd5();
    return S_OK;
}

void MultiBlockDownloader::ReleaseFinishedParts() {
    if (m_pTaskInfo->GetStatus() != TASK_STATUS_COMPLETE || AnyPartRunning()) return;
    // The check that finished the download may still be on its way out.
    { MutexLock lock(m_csCompletion); }
    // Every worker reported its result: joining them ends the last use of the parts.
    for (const auto& spPart : m_vecParts) spPart->WaitForWorker();
    m_vecParts.clear();
    m_vecParts.shrink_to_fit();
}

void MultiBlockDownloader::StopProbe() {
    // Set before the close: a probe that opens its request after the close sees the flag.
    m_bProbeStopped = true;
    CloseInternetHandle(m_hRequest);
    DropFirstRequest();
}

HRESULT MultiBlockDownloader::UninitDownload() {
    m_bStopping = 1;
    StopPieceRefetch();
    // A completion check already under way walks the parts: let it end before they go.
    { MutexLock lock(m_csCompletion); }
    CloseInternetHandle(m_hRequest);
    DropFirstRequest();
    CloseConnection();
    // Every worker ends before the first part goes: a worker still running reaches the
    // part list through its events (the next block, the completion check).
    for (const auto& spPart : m_vecParts) spPart->Abort();
    for (const auto& spPart : m_vecParts) spPart->WaitForWorker();
    StopPrefixMd5();
    for (size_t i = 0; i < m_vecParts.size(); ++i) {
        TAVRE_LOGA(kSource, kUninitDownload, "Terminate sub part thread[%d]", static_cast<int>(i));
        // No thread left to wait for: the part's destructor only lets go of it.
        m_vecParts[i].reset();
    }
    m_vecParts.clear();
    // The mirrors' connections go only now: no worker is left to use them.
    m_mirrors.Clear();
    m_hEvent.Reset();
    return S_OK;
}
