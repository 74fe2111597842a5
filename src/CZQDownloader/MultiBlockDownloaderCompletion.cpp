// The end of a download: every part finished, the MD5 check of the temporary file,
// and the rename to the target name.
#include "MultiBlockDownloader.h"

#include "Platform/Md5.h"
#include "Platform/Services.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cwctype>
#include <new>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kMD5Check[] = L"MultiBlockDownloader::MD5Check";
const wchar_t kGetMD5[] = L"MultiBlockDownloader::GetMD5";
const wchar_t kFinish[] = L"MultiBlockDownloader::FinishDownload";

constexpr size_t kChunk = 1024;

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return true;
}

// Fills the buffer as far as the file goes, as a buffered stream read would.
bool ReadUnit(Platform::File& file, unsigned char* pBuffer, size_t cbUnit, size_t* pcbRead) {
    size_t cbTotal = 0;
    while (cbTotal < cbUnit) {
        size_t cb = 0;
        if (!file.Read(pBuffer + cbTotal, cbUnit - cbTotal, &cb)) return false;
        if (cb == 0) break;
        cbTotal += cb;
    }
    *pcbRead = cbTotal;
    return true;
}

}  // namespace

HRESULT MultiBlockDownloader::CheckCompletion() { return CheckCompletionOnce(nullptr); }

// *pbDecided tells the caller that this run verified and finished the download (or
// failed doing so); a later caller of the same run gets the same answer and no say.
HRESULT MultiBlockDownloader::CheckCompletionOnce(bool* pbDecided) {
    if (pbDecided) *pbDecided = false;
    if (m_bStopping) return E_ABORT;
    MutexLock lock(m_csCompletion);
    if (m_bStopping) return E_ABORT;
    if (m_bVerdictDone) return m_hrVerdict;

    size_t nFinished = 0;
    {
        MutexLock lockState(m_csPartState);
        for (size_t i = 0; i < m_vecParts.size(); ++i) {
            if (m_vecParts[i]->Result() == E_MBD_PART_PENDING) continue;
            if (i < m_vecPartState.size()) m_vecPartState[i] = PartState::Finished;
            ++nFinished;
        }
    }
    // While Start is still laying out the plan, the parts that exist are not all of them.
    if (m_bPlanning || nFinished != m_vecParts.size() || m_vecParts.size() != m_pTaskInfo->GetPartCount()) return S_OK;

    if (m_bRemoteChanged) {
        StopPrefixMd5();
        // Every part has stopped: the old version's bytes go, the next Start probes anew.
        const HRESULT hrWhy = m_bNoRanges ? E_MBD_RANGES_IGNORED : E_MBD_REMOTE_CHANGED;
        StartPlanOver(m_bNoRanges ? "the server ignores byte ranges" : "the remote file changed during the download");
        m_bVerdictDone = true;
        m_hrVerdict = hrWhy;
        if (pbDecided) *pbDecided = true;
        return hrWhy;
    }

    for (const auto& pPart : m_vecParts) {
        HRESULT hrPart = pPart->Result();
        if (FAILED(hrPart)) {
            StopPrefixMd5();
            return hrPart;
        }
    }

    // A body without a length ended cleanly: what arrived is the file.
    if (m_vecParts.size() == 1 && m_vecParts[0]->LengthUnknown() && !m_pTaskInfo->WriteOffsetList().empty()) {
        m_pTaskInfo->SetFileSize(m_pTaskInfo->WriteOffsetList()[0].load());
        m_pTaskInfo->SetSizeUnknown(false);
    }
    // Every part succeeding is not enough: the file must hold every counted byte.
    HRESULT hr = CheckReadyToRename();
    if (SUCCEEDED(hr)) hr = CheckPieces();
    if (hr == E_ABORT) {
        // Stopped while a piece was fetched again: no verdict; the next start checks again.
        StopPrefixMd5();
        return hr;
    }
    if (SUCCEEDED(hr)) hr = MD5Check() ? FinishDownload() : E_MBD_MD5_MISMATCH;
    StopPrefixMd5();
    m_bVerdictDone = true;
    m_hrVerdict = hr;
    if (pbDecided) *pbDecided = true;
    if (SUCCEEDED(hr)) {
        m_pTaskInfo->SetStatus(TASK_STATUS_COMPLETE);
        m_pTaskInfo->StampTime(TIME_DURATION);
    }
    return hr;
}

bool MultiBlockDownloader::MD5Check() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    TAVRE_LOGA(kSource, kMD5Check, "MultiBlockDownloader::MD5Check");
    const std::wstring strExpected = rec.GetExpectedMD5();
    if (strExpected.empty()) {
        TAVRE_LOGA(kSource, kMD5Check, "m_szMD5 == NULL");
        return DigestsMatch(false);
    }
    Notify(EVT_MD5_BEGIN, rec.TaskId, 0, 0);

    std::wstring strDigest;
    std::unique_ptr<PrefixMd5> pPrefix = TakePrefixMd5();
    std::unique_ptr<Platform::Md5> pMd5;
    Platform::File file;
    int64_t i64Hashed = 0;
    if (pPrefix && pPrefix->Finish(&pMd5, &file, &i64Hashed)) {
        TAVRE_LOGA(kSource, kMD5Check, "[TAVRE]%I64d bytes hashed while downloading", i64Hashed);
        HashRest(file, *pMd5, i64Hashed, strDigest);
    } else {
        GetMD5(TempFilePath().c_str(), strDigest);
    }
    // An empty digest (the file could not be hashed) never matches.
    HRESULT hr = S_OK;
    if (strDigest.empty() || !EqualsNoCase(strExpected, strDigest)) {
        TAVRE_LOGW(kSource, kMD5Check, L"[ERROR]MD5 validation fail, Server MD5 : %s |Client MD5 : %s",
                   strExpected.c_str(), strDigest.c_str());
        hr = E_MBD_MD5_MISMATCH;
    }
    if (hr == S_OK) {
        rec.Sources().SetVerified("md5", L"host");
        if (!DigestsMatch(true)) hr = E_MBD_MD5_MISMATCH;
    }
    Notify(EVT_MD5_END, rec.TaskId, 0, hr);
    return hr == S_OK;
}

void MultiBlockDownloader::GetMD5(const wchar_t* szFilePath, std::wstring& szDigest) {
    Platform::File file = Platform::File::Open(szFilePath ? szFilePath : L"", Platform::File::Mode::ReadOnly);
    if (!file.IsOpen()) {
        TAVRE_LOGA(kSource, kGetMD5, "[GetMD5] Fail to open file");
        return;
    }
    Platform::Md5 md5;
    if (!md5.IsValid()) {
        TAVRE_LOGA(kSource, kGetMD5, "[GetMD5] Fail to LoadLibrary");
        return;
    }
    HashRest(file, md5, 0, szDigest);
}

// The count and its progress events go as if the file were read in 1 KiB chunks: a
// prefix hashed while the download ran counts first, then each unit read here.
void MultiBlockDownloader::CountChunks(int64_t nChunks, float& fLastPercent) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    int64_t i64Checked = rec.GetMD5CheckedSize();
    for (int64_t i = 0; i < nChunks; ++i) {
        i64Checked += static_cast<int64_t>(kChunk);
        if (!m_pfnNotify || i64FileSize <= 0) continue;
        // Whole percent steps only, so a big file sends about a hundred events.
        const float fPercent = static_cast<float>(i64Checked * 100 / i64FileSize);
        if (fPercent != fLastPercent) {
            fLastPercent = fPercent;
            rec.SetMD5CheckedSize(i64Checked);
            Notify(EVT_MD5_PROGRESS, rec.TaskId, i64Checked, 0);
        }
    }
    rec.SetMD5CheckedSize(i64Checked);
}

void MultiBlockDownloader::HashRest(Platform::File& file, Platform::Md5& md5, int64_t i64Done,
                                    std::wstring& szDigest) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    float fLastPercent = 0.0f;
    CountChunks(i64Done / static_cast<int64_t>(kChunk), fLastPercent);
    std::unique_ptr<unsigned char[]> pBuffer(new (std::nothrow) unsigned char[MBD_MD5_READ_UNIT]);
    if (!pBuffer) return;
    for (;;) {
        size_t cbRead = 0;
        if (!ReadUnit(file, pBuffer.get(), MBD_MD5_READ_UNIT, &cbRead)) return;
        CountChunks(static_cast<int64_t>(cbRead / kChunk), fLastPercent);
        // The last short chunk is hashed and reported, but not counted.
        if (cbRead % kChunk != 0) Notify(EVT_MD5_PROGRESS, rec.TaskId, rec.GetMD5CheckedSize(), 0);
        md5.Update(pBuffer.get(), cbRead);
        if (cbRead < MBD_MD5_READ_UNIT) break;
    }
    uint8_t abDigest[16];
    if (!md5.Final(abDigest)) return;
    file.Close();

    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring strDigest;
    strDigest.reserve(32);
    for (uint8_t b : abDigest) {
        strDigest.push_back(kHex[b >> 4]);
        strDigest.push_back(kHex[b & 0x0F]);
    }
    szDigest = strDigest;
    TAVRE_LOGW(kSource, kGetMD5, L"[GetMd5] MD5: %s", szDigest.c_str());
}

void MultiBlockDownloader::StartPrefixMd5() {
    StopPrefixMd5();
    // It hashes whole units only: a file of less than two leaves it nothing worth a thread.
    if (!m_pTaskInfo->GetSupportPartial() || m_pTaskInfo->GetExpectedMD5().empty() || m_i64ExistingBytes != 0 ||
        m_pTaskInfo->GetFileSize() < static_cast<int64_t>(2 * MBD_MD5_READ_UNIT)) {
        return;
    }
    auto pPrefix = std::make_unique<PrefixMd5>(TempFilePath(), [this] { return FinishedPrefix(); });
    if (!pPrefix->Start()) return;  // the check hashes the whole file
    std::lock_guard<std::mutex> lock(m_csPrefixMd5);
    m_pPrefixMd5 = std::move(pPrefix);
}

std::unique_ptr<PrefixMd5> MultiBlockDownloader::TakePrefixMd5() {
    std::lock_guard<std::mutex> lock(m_csPrefixMd5);
    return std::move(m_pPrefixMd5);
}

int64_t MultiBlockDownloader::FinishedPrefix() { return m_pTaskInfo->FinishedPrefix(); }

// A rename that fails leaves the data under the temporary name: that is a failure of
// the download, reported to the caller instead of a completion. A host that checks the
// file itself names it once its check passes: nothing unverified ever has the target name.
HRESULT MultiBlockDownloader::FinishDownload() {
    const std::wstring strTemp = TempFilePath();
    if (m_fpTempFile.IsOpen()) m_fpTempFile.Close();
    if (m_pTaskInfo->GetHostRenames()) {
        TAVRE_LOGA(kSource, kFinish, "[TAVRE]Complete under the temporary name; the host names it");
        return S_OK;
    }
    int nErrno = Platform::GetServices().Rename(strTemp, m_strTargetFile);
    if (nErrno != 0) {
        HRESULT hr = HRESULT_FROM_WIN32(nErrno);
        TAVRE_LOGA(kSource, kFinish, "[ERROR]Rename failed, hr = %.8X", static_cast<unsigned>(hr));
        return hr;
    }
    return S_OK;
}
