// The end of a download: every part finished, the MD5 check of the temporary file,
// and the rename to the target name.
#include "MultiBlockDownloader.h"

#include "Platform/Md5.h"
#include "Platform/Services.h"
#include "Utils/Logger.h"

#include <cwctype>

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

// Fills the chunk as far as the file goes, as a buffered stream read would.
bool ReadChunk(Platform::File& file, unsigned char* pBuffer, size_t* pcbRead) {
    size_t cbTotal = 0;
    while (cbTotal < kChunk) {
        size_t cb = 0;
        if (!file.Read(pBuffer + cbTotal, kChunk - cbTotal, &cb)) return false;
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
            if (m_vecParts[i]->m_hrResult == E_MBD_PART_PENDING) continue;
            if (i < m_vecPartState.size()) m_vecPartState[i] = 3;
            ++nFinished;
        }
    }
    // While Start is still laying out the plan, the parts that exist are not all of them.
    if (m_bPlanning || nFinished != m_vecParts.size() || m_vecParts.size() != m_pTaskInfo->PartCount) return S_OK;

    if (m_bRemoteChanged) {
        // Every part has stopped: the old version's bytes go, the next Start probes anew.
        StartPlanOver("the remote file changed during the download");
        m_bVerdictDone = true;
        m_hrVerdict = E_MBD_REMOTE_CHANGED;
        if (pbDecided) *pbDecided = true;
        return E_MBD_REMOTE_CHANGED;
    }

    for (const auto& pPart : m_vecParts) {
        HRESULT hrPart = pPart->m_hrResult;
        if (FAILED(hrPart)) return hrPart;
    }

    // A body without a length ended cleanly: what arrived is the file.
    if (m_vecParts.size() == 1 && m_vecParts[0]->m_bLengthUnknown && !m_pTaskInfo->WriteOffset.empty()) {
        m_pTaskInfo->FileSize = m_pTaskInfo->WriteOffset[0].load();
        m_pTaskInfo->SizeUnknown = false;
    }
    // Every part succeeding is not enough: the file must hold every counted byte.
    HRESULT hr = CheckReadyToRename();
    if (SUCCEEDED(hr)) hr = MD5Check() ? FinishDownload() : E_MBD_MD5_MISMATCH;
    m_bVerdictDone = true;
    m_hrVerdict = hr;
    if (pbDecided) *pbDecided = true;
    if (SUCCEEDED(hr)) {
        m_pTaskInfo->Status = TASK_STATUS_COMPLETE;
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
        return true;
    }
    Notify(EVT_MD5_BEGIN, rec.TaskId, 0, 0);

    std::wstring strDigest;
    GetMD5(TempFilePath().c_str(), strDigest);
    // An empty digest (the file could not be hashed) never matches.
    HRESULT hr = S_OK;
    if (strDigest.empty() || !EqualsNoCase(strExpected, strDigest)) {
        TAVRE_LOGW(kSource, kMD5Check, L"[ERROR]MD5 validation fail, Server MD5 : %s |Client MD5 : %s",
                   strExpected.c_str(), strDigest.c_str());
        hr = E_MBD_MD5_MISMATCH;
    }
    Notify(EVT_MD5_END, rec.TaskId, 0, hr);
    return hr == S_OK;
}

void MultiBlockDownloader::GetMD5(const wchar_t* szFilePath, std::wstring& szDigest) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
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

    const int64_t i64FileSize = rec.FileSize;
    float fLastPercent = 0.0f;
    unsigned char abChunk[kChunk];
    size_t cbRead = 0;
    if (!ReadChunk(file, abChunk, &cbRead)) return;
    while (cbRead == kChunk) {
        const int64_t i64Checked = rec.MD5CheckedSize += static_cast<int64_t>(kChunk);
        if (m_pfnNotify && i64FileSize > 0) {
            // Whole percent steps only, so a big file sends about a hundred events.
            const float fPercent = static_cast<float>(i64Checked * 100 / i64FileSize);
            if (fPercent != fLastPercent) {
                fLastPercent = fPercent;
                Notify(EVT_MD5_PROGRESS, rec.TaskId, i64Checked, 0);
            }
        }
        md5.Update(abChunk, kChunk);
        if (!ReadChunk(file, abChunk, &cbRead)) return;
    }
    if (cbRead > 0) {
        Notify(EVT_MD5_PROGRESS, rec.TaskId, rec.MD5CheckedSize, 0);
        md5.Update(abChunk, cbRead);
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

// A rename that fails leaves the data under the temporary name: that is a failure of
// the download, reported to the caller instead of a completion.
HRESULT MultiBlockDownloader::FinishDownload() {
    const std::wstring strTemp = TempFilePath();
    if (m_fpTempFile.IsOpen()) m_fpTempFile.Close();
    int nErrno = Platform::GetServices().Rename(strTemp, m_strTargetFile);
    if (nErrno != 0) {
        HRESULT hr = HRESULT_FROM_WIN32(nErrno);
        TAVRE_LOGA(kSource, kFinish, "[ERROR]Rename failed, hr = %.8X", static_cast<unsigned>(hr));
        return hr;
    }
    return S_OK;
}
