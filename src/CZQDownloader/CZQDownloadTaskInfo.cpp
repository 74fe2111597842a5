#include "CZQDownloadTaskInfo.h"

#include "MultiBlockDownloader.h"
#include "TempFileNames.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\CZQDownloadTaskInfo";

// Copies a text with its terminating zero when the buffer has room for both.
HRESULT CopyText(const std::wstring& strText, wchar_t* pszBuffer, uint32_t* pcchBuffer) {
    // The count must exceed the text length to leave room for the zero: "abc" needs 4, and 3 is
    // refused. On refusal neither the buffer nor the count changes; on success the count becomes
    // 3, without the zero.
    if (*pcchBuffer <= strText.size()) return E_INVALIDARG;
    std::memcpy(pszBuffer, strText.c_str(), (strText.size() + 1) * sizeof(wchar_t));
    *pcchBuffer = static_cast<uint32_t>(strText.size());
    return S_OK;
}

// Gives the buffer size CopyText needs, one more than the count CopyText reports back. A length
// beyond 32 bits is held at the maximum instead of wrapping to a small number.
uint32_t LengthWithZero(const std::wstring& strText) {
    const size_t n = strText.size() + 1;
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(n);
}

int32_t ClampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Adds s whole seconds to a duration, carrying seconds into minutes and minutes into hours.
TaskDuration AddSeconds(const TaskDuration& d, int64_t s) {
    // Example: 0:59:50 plus 75 s. Seconds are 50 + 15 = 65, which carries 1; minutes are 59 + 1 +
    // 1 = 61, which carries 1 again; the result is 1:01:05. The sums are made in 64 bits so that
    // they cannot overflow before the clamp.
    const int64_t seconds = static_cast<int64_t>(d.nSeconds) + s % 60;
    const int64_t carry1 = seconds / 60;
    const int64_t minutes = static_cast<int64_t>(d.nMinutes) + (s / 60) % 60 + carry1;
    const int64_t carry2 = minutes / 60;
    const int64_t hours = static_cast<int64_t>(d.nHours) + s / 3600 + carry2;
    // Only the hours can grow without limit, so only they are clamped; the remainders already keep
    // minutes and seconds below 60.
    return TaskDuration{ClampToInt32(hours), static_cast<int32_t>(minutes % 60), static_cast<int32_t>(seconds % 60)};
}

}  // namespace

// The three lists get one entry per part. Each WriteTo entry starts as the marker
// BLOCK_END_BY_RULE, not as a position, until SetBlockEnds stores one.
CZQDownloadTaskInfo::CZQDownloadTaskInfo(uint32_t dwTaskId, uint32_t dwPartCount)
    : TaskId(dwTaskId),
      PartCount(dwPartCount),
      WriteOffset(dwPartCount),
      WriteFrom(dwPartCount),
      WriteTo(dwPartCount, AtomicInt64(BLOCK_END_BY_RULE)),
      m_stStartTime(Platform::FileTimeZero()),
      m_stLastStartTime(Platform::FileTimeZero()) {}

CZQDownloadTaskInfo::~CZQDownloadTaskInfo() {
    TAVRE_LOGW(kSource, L"CZQDownloadTaskInfo::~CZQDownloadTaskInfo", L"~CZQDownloadTaskInfo\n");
}

// Both known ids yield the same ITAVRETaskInfo pointer. For an unknown id the caller's pointer is
// cleared, so it never keeps a stale value after a failure.
HRESULT CZQDownloadTaskInfo::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (IsEqualGUID(riid, IID_ITAVRETaskInfo) || IsEqualGUID(riid, IID_IUnknown)) {
        if (ppv == nullptr) return E_POINTER;
        ITAVRETaskInfo* pInfo = this;
        *ppv = pInfo;
        // The reference is taken through the interface being handed out, the same one the caller
        // will release it through.
        pInfo->AddRef();
        return S_OK;
    }
    HRESULT hr = E_POINTER;
    if (ppv != nullptr) {
        *ppv = nullptr;
        hr = E_NOINTERFACE;
    }
    TAVRE_FAILED_TRACE(kSource, L"CZQDownloadTaskInfo::NonDelegatingQueryInterface", hr, "hr");
    return hr;
}

HRESULT CZQDownloadTaskInfo::GetPropBool(uint32_t nPropId, BOOL* pbValue) {
    if (nPropId != PROP_SUPPORT_PARTIAL && nPropId != PROP_FAILURE_PERMANENT && nPropId != PROP_SIZE_UNKNOWN &&
        nPropId != PROP_HOST_RENAMES) {
        return E_INVALIDARG;
    }
    if (pbValue == nullptr) return E_POINTER;
    if (nPropId == PROP_HOST_RENAMES) {
        *pbValue = HostRenames.load() ? 1 : 0;
        return S_OK;
    }
    if (nPropId == PROP_SIZE_UNKNOWN) {
        *pbValue = SizeUnknown.load() ? 1 : 0;
        return S_OK;
    }
    if (nPropId == PROP_FAILURE_PERMANENT) {
        *pbValue = Failure.Get().bPermanent ? 1 : 0;
        return S_OK;
    }
    *pbValue = SupportPartial.load() ? 1 : 0;
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::GetPropUInt32(uint32_t nPropId, uint32_t* pdwValue) {
    if (TaskSources::IsUInt32Prop(nPropId)) {
        if (pdwValue == nullptr) return E_POINTER;
        return m_sources.UInt32Prop(nPropId, pdwValue) ? S_OK : E_INVALIDARG;
    }
    if (nPropId == PROP_LAST_HTTP_STATUS) {
        if (pdwValue == nullptr) return E_POINTER;
        *pdwValue = Failure.Get().dwHttpStatus;
        return S_OK;
    }
    if (nPropId == PROP_CONNECTED_PARTS || nPropId == PROP_RETRY_ATTEMPT) {
        if (pdwValue == nullptr) return E_POINTER;
        *pdwValue = nPropId == PROP_CONNECTED_PARTS ? ConnectedParts.load() : RetryAttempt.load();
        return S_OK;
    }
    if (nPropId != PROP_TASK_ID && nPropId != PROP_STATUS && nPropId != PROP_RESTART_COUNT) return E_INVALIDARG;
    if (pdwValue == nullptr) return E_POINTER;
    switch (nPropId) {
        case PROP_TASK_ID: *pdwValue = TaskId; break;
        case PROP_STATUS: *pdwValue = Status.load(); break;
        default: *pdwValue = RestartCount.load(); break;
    }
    return S_OK;
}

// Refuses every call without looking at its arguments; Reserved2 ends here too.
HRESULT CZQDownloadTaskInfo::Reserved1(uint32_t, void*) { return E_INVALIDARG; }

HRESULT CZQDownloadTaskInfo::GetPropInt64Array(uint32_t nPropId, unsigned char* pBuffer, uint32_t* pnCount) {
    if (nPropId != PROP_WRITE_OFFSET) return E_INVALIDARG;
    if (pBuffer == nullptr || pnCount == nullptr) return E_POINTER;
    // Keeps SetPartLists from swapping the list between the size check and the copy. The single
    // offsets are atomics and are loaded one at a time.
    MutexLock lock(m_csFields);
    // The count is in elements, not bytes. When it is too small nothing is written, not even the
    // needed count, which comes from GetPropInt64ArrayCount. If the list has grown between the two
    // calls, this call fails instead of writing past the buffer.
    if (*pnCount < WriteOffset.size()) return E_INVALIDARG;
    *pnCount = static_cast<uint32_t>(WriteOffset.size());
    for (size_t i = 0; i < WriteOffset.size(); ++i) {
        const int64_t v = WriteOffset[i].load();
        // The buffer is a plain byte pointer that need not be aligned for int64_t, hence memcpy.
        // Element 2 starts at byte 16.
        std::memcpy(pBuffer + i * sizeof(int64_t), &v, sizeof(int64_t));
    }
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::GetPropInt64ArrayCount(uint32_t nPropId, uint32_t* pnCount) {
    if (nPropId != PROP_WRITE_OFFSET) return E_INVALIDARG;
    if (pnCount == nullptr) return E_POINTER;
    MutexLock lock(m_csFields);
    *pnCount = static_cast<uint32_t>(WriteOffset.size());
    return S_OK;
}

int64_t CZQDownloadTaskInfo::FinishedPrefix() {
    int64_t i64Prefix = 0;
    // Starts and counts of one plan state: a block handed out together with its count.
    ChangePlan([this, &i64Prefix] {
        const int64_t i64FileSize = GetFileSize();
        i64Prefix = std::min<int64_t>(GetCurrPosition() + 1, i64FileSize);
        const size_t n = std::min({WriteFrom.size(), WriteOffset.size(), WriteTo.size()});
        for (size_t i = 0; i < n; ++i) {
            const int64_t i64From = WriteFrom[i];
            if (i64From >= i64FileSize) continue;
            const int64_t i64Length = PlannedBlockEnd(i64From, WriteTo[i], i64FileSize) - i64From + 1;
            const int64_t i64Count = WriteOffset[i];
            if (i64Count < i64Length) i64Prefix = std::min(i64Prefix, i64From + i64Count);
        }
    });
    return std::max<int64_t>(i64Prefix, 0);
}

HRESULT CZQDownloadTaskInfo::GetPropInt64(uint32_t nPropId, int64_t* pi64Value) {
    const std::atomic<int64_t>* pField = nullptr;
    switch (nPropId) {
        case PROP_DOWNLOADED_BYTES: pField = &DownloadedBytes; break;
        case PROP_MD5_CHECKED_SIZE: pField = &MD5CheckedSize; break;
        case PROP_FILE_SIZE: pField = &FileSize; break;
        case PROP_FINISHED_PREFIX:
            if (pi64Value == nullptr) return E_POINTER;
            *pi64Value = FinishedPrefix();
            return S_OK;
        default: return E_INVALIDARG;
    }
    if (pi64Value == nullptr) return E_POINTER;
    *pi64Value = pField->load();
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::Reserved2(uint32_t nPropId, void* pValue) { return Reserved1(nPropId, pValue); }

// The text of a string property (ids 5 to 9); false for any other id.
bool CZQDownloadTaskInfo::CopyPropText(uint32_t nPropId, std::wstring* pText) const {
    switch (nPropId) {
        case PROP_FILE_PATH: *pText = GetFilePath(); return true;
        case PROP_FILE_NAME: *pText = GetFileName(); return true;
        case PROP_DOWNLOAD_URL: *pText = GetDownloadUrl(); return true;
        case PROP_START_TIME: *pText = GetTimeText(TIME_START); return true;
        case PROP_DOWNLOAD_DURATION: *pText = GetTimeText(TIME_DURATION); return true;
        case PROP_LAST_HTTP_REASON: *pText = Failure.Get().strReason; return true;
        case PROP_FAILURE_CAUSE: *pText = Failure.Get().strText; return true;
        case PROP_ETAG: *pText = GetETag(); return true;
        case PROP_LAST_MODIFIED: *pText = GetLastModified(); return true;
        case PROP_HTTP_VERSION: *pText = GetHttpVersion(); return true;
        case PROP_TEMP_FILE_PATH: *pText = GetTempFilePath(); return true;
        case PROP_SOURCES:
            // Before a probe said which are in use (or without mirrors): the task's own URL.
            if (!m_sources.TextProp(nPropId, pText) || pText->empty()) *pText = GetDownloadUrl();
            return true;
        case PROP_DROPPED_SOURCES:
        case PROP_VERIFIED_DIGEST:
        case PROP_DIGEST_SOURCE:
        case PROP_SERVER_DIGEST: return m_sources.TextProp(nPropId, pText);
        case PROP_REQUESTED_FILE_NAME: {
            const std::wstring strRequested = GetRequestedFileName();
            *pText = strRequested.empty() ? GetFileName() : strRequested;
            return true;
        }
        default: return false;
    }
}

HRESULT CZQDownloadTaskInfo::GetPropString(uint32_t nPropId, wchar_t* pszBuffer, uint32_t* pcchBuffer) {
    std::wstring strText;
    // The text is copied out first, so the size check and the write to the host's buffer work on
    // one fixed value, with no lock held.
    if (!CopyPropText(nPropId, &strText)) return E_INVALIDARG;
    if (pszBuffer == nullptr || pcchBuffer == nullptr) return E_POINTER;
    return CopyText(strText, pszBuffer, pcchBuffer);
}

// The result includes the terminating zero, so it can be passed straight to GetPropString as the
// buffer size. A text that grows between the two calls makes GetPropString return E_INVALIDARG;
// the host then has to ask for the length again.
HRESULT CZQDownloadTaskInfo::GetPropStringLength(uint32_t nPropId, uint32_t* pcchLength) {
    std::wstring strText;
    if (!CopyPropText(nPropId, &strText)) return E_INVALIDARG;
    if (pcchLength == nullptr) return E_POINTER;
    *pcchLength = LengthWithZero(strText);
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::GetPropType(uint32_t nPropId, uint32_t* pnType) {
    static const uint32_t kTypes[] = {PT_UINT32, PT_STATUS, PT_INT64,  PT_INT64,  PT_INT64, PT_STRING,
                                      PT_STRING, PT_STRING, PT_STRING, PT_STRING, PT_BOOL,  PT_INT64_ARRAY};
    static const uint32_t kFailureTypes[] = {PT_UINT32, PT_STRING, PT_STRING, PT_BOOL};
    uint32_t nType = 0;
    if (nPropId < sizeof(kTypes) / sizeof(kTypes[0])) {
        nType = kTypes[nPropId];
    } else if (nPropId == PROP_RESTART_COUNT || nPropId == PROP_CONNECTED_PARTS || nPropId == PROP_RETRY_ATTEMPT) {
        nType = PT_UINT32;
    } else if (nPropId == PROP_FINISHED_PREFIX) {
        nType = PT_INT64;
    } else if (nPropId == PROP_ETAG || nPropId == PROP_LAST_MODIFIED || nPropId == PROP_REQUESTED_FILE_NAME ||
               nPropId == PROP_HTTP_VERSION || nPropId == PROP_TEMP_FILE_PATH) {
        nType = PT_STRING;
    } else if (nPropId >= PROP_LAST_HTTP_STATUS && nPropId <= PROP_FAILURE_PERMANENT) {
        nType = kFailureTypes[nPropId - PROP_LAST_HTTP_STATUS];
    } else if (nPropId == PROP_SIZE_UNKNOWN || nPropId == PROP_HOST_RENAMES) {
        nType = PT_BOOL;
    } else if (TaskSources::IsUInt32Prop(nPropId)) {
        nType = PT_UINT32;
    } else if (TaskSources::IsTextProp(nPropId)) {
        nType = PT_STRING;
    } else {
        return E_INVALIDARG;
    }
    if (pnType == nullptr) return E_POINTER;
    *pnType = nType;
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::SetCustomValue(const wchar_t* pszKey, const wchar_t* pszValue) {
    if (pszKey == nullptr || pszValue == nullptr) return E_POINTER;
    // Both copies are made before locking, so the allocations and the reads of the host's texts
    // stay outside the lock.
    std::wstring strKey(pszKey), strValue(pszValue);
    MutexLock lock(m_csFields);
    // Replaces the value of an existing key, unlike InsertCustomIfAbsent. An empty value is stored
    // as an entry, not treated as a removal.
    m_mapCustom[std::move(strKey)] = std::move(strValue);
    return S_OK;
}

HRESULT CZQDownloadTaskInfo::GetCustomValue(const wchar_t* pszKey, wchar_t* pszBuffer, uint32_t* pcchBuffer) {
    if (pszKey == nullptr || pszBuffer == nullptr || pcchBuffer == nullptr) return E_POINTER;
    std::wstring strValue;
    // A missing key gives E_FAIL, which the host can tell from the E_INVALIDARG that CopyText
    // returns for a short buffer.
    if (!FindCustom(pszKey, &strValue)) return E_FAIL;
    return CopyText(strValue, pszBuffer, pcchBuffer);
}

HRESULT CZQDownloadTaskInfo::GetCustomValueLength(const wchar_t* pszKey, uint32_t* pcchLength) {
    if (pszKey == nullptr || pcchLength == nullptr) return E_POINTER;
    std::wstring strValue;
    if (!FindCustom(pszKey, &strValue)) return E_FAIL;
    *pcchLength = LengthWithZero(strValue);
    return S_OK;
}

// Copies the value out under the lock, as an iterator or reference could become invalid once
// another thread changes the map. The key must not be null; both callers check that first.
bool CZQDownloadTaskInfo::FindCustom(const wchar_t* pszKey, std::wstring* pValue) const {
    const std::wstring strKey(pszKey);
    MutexLock lock(m_csFields);
    auto it = m_mapCustom.find(strKey);
    if (it == m_mapCustom.end()) return false;
    *pValue = it->second;
    return true;
}

std::wstring CZQDownloadTaskInfo::GetDownloadUrl() const {
    MutexLock lock(m_csFields);
    return m_strDownloadUrl;
}

std::wstring CZQDownloadTaskInfo::GetFilePath() const {
    MutexLock lock(m_csFields);
    return m_strFilePath;
}

std::wstring CZQDownloadTaskInfo::GetFileName() const {
    MutexLock lock(m_csFields);
    return m_strFileName;
}

std::wstring CZQDownloadTaskInfo::GetExpectedMD5() const {
    MutexLock lock(m_csFields);
    return m_strMD5;
}

std::vector<int64_t> CZQDownloadTaskInfo::GetWriteOffset() const {
    MutexLock lock(m_csFields);
    // The lock fixes the length of the list, but each offset is loaded on its own, so the copy
    // need not show all parts at the same instant.
    return std::vector<int64_t>(WriteOffset.begin(), WriteOffset.end());
}

void CZQDownloadTaskInfo::SetDownloadUrl(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strDownloadUrl = str;
}

void CZQDownloadTaskInfo::SetFilePath(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strFilePath = str;
}

void CZQDownloadTaskInfo::SetFileName(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strFileName = str;
}

std::wstring CZQDownloadTaskInfo::GetRequestedFileName() const {
    MutexLock lock(m_csFields);
    return m_strRequestedFileName;
}

void CZQDownloadTaskInfo::SetRequestedFileName(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strRequestedFileName = str;
}

std::wstring CZQDownloadTaskInfo::GetHeaderOrigin() const {
    MutexLock lock(m_csFields);
    return m_strHeaderOrigin;
}

void CZQDownloadTaskInfo::SetHeaderOrigin(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strHeaderOrigin = str;
}

std::wstring CZQDownloadTaskInfo::GetTempName() const {
    MutexLock lock(m_csFields);
    return m_strTempName;
}

void CZQDownloadTaskInfo::SetTempName(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strTempName = str;
}

std::wstring CZQDownloadTaskInfo::GetTempFilePath() const {
    MutexLock lock(m_csFields);
    if (m_strFileName.empty()) return std::wstring();
    // The same join as the downloader's (TempFileNames::Take).
    return m_strFilePath + L"/" + TempFileNames::NameFor(m_strFileName, m_strTempName);
}

void CZQDownloadTaskInfo::SetExpectedMD5(const std::wstring& str) {
    MutexLock lock(m_csFields);
    m_strMD5 = str;
}

std::wstring CZQDownloadTaskInfo::GetETag() const {
    MutexLock lock(m_csFields);
    return m_strETag;
}

std::wstring CZQDownloadTaskInfo::GetLastModified() const {
    MutexLock lock(m_csFields);
    return m_strLastModified;
}

// Both texts change under one lock, so GetIfRangeValidator never weighs a new ETag against an old
// Last-Modified text. An empty argument clears the stored one.
void CZQDownloadTaskInfo::SetValidators(const std::wstring& strETag, const std::wstring& strLastModified) {
    MutexLock lock(m_csFields);
    m_strETag = strETag;
    m_strLastModified = strLastModified;
}

std::wstring CZQDownloadTaskInfo::GetHttpVersion() const {
    MutexLock lock(m_csFields);
    return m_strHttpVersion;
}

void CZQDownloadTaskInfo::SetHttpVersion(const std::wstring& strVersion) {
    MutexLock lock(m_csFields);
    m_strHttpVersion = strVersion;
}

std::wstring CZQDownloadTaskInfo::GetIfRangeValidator() const {
    MutexLock lock(m_csFields);
    // A weak ETag may not be used with If-Range: a byte range needs the exact bytes.
    const bool bWeak = m_strETag.size() >= 2 && (m_strETag[0] == L'W' || m_strETag[0] == L'w') && m_strETag[1] == L'/';
    // A strong ETag such as "abc" in quotes wins. With W/"abc", or with no ETag, the Last-Modified
    // text is used, and the result is empty when that is missing too.
    if (!m_strETag.empty() && !bWeak) return m_strETag;
    return m_strLastModified;
}

std::map<std::wstring, std::wstring, Utf16Less> CZQDownloadTaskInfo::GetCustom() const {
    MutexLock lock(m_csFields);
    return m_mapCustom;
}

void CZQDownloadTaskInfo::InsertCustomIfAbsent(const std::wstring& strKey, const std::wstring& strValue) {
    MutexLock lock(m_csFields);
    // emplace leaves an existing key alone, so a value already set through SetCustomValue
    // survives.
    m_mapCustom.emplace(strKey, strValue);
}

// TIME_DURATION stores no time of its own but adds the span since the last start to the total.
// Stamp TIME_LAST_START at each start and TIME_DURATION once when that run ends; a second duration
// stamp without a new start would count the same span again.
void CZQDownloadTaskInfo::StampTime(uint32_t nWhich) {
    if (nWhich != TIME_START && nWhich != TIME_LAST_START && nWhich != TIME_DURATION) return;
    SYSTEMTIME stNow;
    Platform::GetLocalTime(&stNow);
    MutexLock lock(m_csFields);
    if (nWhich == TIME_START) {
        m_stStartTime = stNow;
    } else if (nWhich == TIME_LAST_START) {
        m_stLastStartTime = stNow;
    } else {
        // File times count in units of 100 ns, so 10,000,000 of them make a second. The division
        // drops the fraction: 25,000,000 units add 2 s.
        const int64_t d = Platform::SystemTimeToFileTime(stNow) - Platform::SystemTimeToFileTime(m_stLastStartTime);
        // A clock set back since the last start gives no time rather than taking time off.
        if (d > 0) m_duration = AddSeconds(m_duration, d / 10000000);
    }
}

// GetTime and GetDuration lock for themselves and return copies, so the formatting runs without
// the lock. An unknown selector gives an empty text.
std::wstring CZQDownloadTaskInfo::GetTimeText(uint32_t nWhich) const {
    switch (nWhich) {
        case TIME_START: return FormatDateTime(GetTime(TIME_START));
        case TIME_LAST_START: return FormatDateTime(GetTime(TIME_LAST_START));
        case TIME_DURATION: return FormatDuration(GetDuration());
        default: return std::wstring();
    }
}

SYSTEMTIME CZQDownloadTaskInfo::GetTime(uint32_t nWhich) const {
    MutexLock lock(m_csFields);
    // Any selector other than TIME_LAST_START yields the start time, so callers must not ask for
    // TIME_DURATION here; GetDuration serves that.
    return nWhich == TIME_LAST_START ? m_stLastStartTime : m_stStartTime;
}

// Other selectors, TIME_DURATION among them, are ignored; the total is set through SetDuration.
void CZQDownloadTaskInfo::SetTime(uint32_t nWhich, const SYSTEMTIME& st) {
    MutexLock lock(m_csFields);
    if (nWhich == TIME_START) {
        m_stStartTime = st;
    } else if (nWhich == TIME_LAST_START) {
        m_stLastStartTime = st;
    }
}

TaskDuration CZQDownloadTaskInfo::GetDuration() const {
    MutexLock lock(m_csFields);
    return m_duration;
}

void CZQDownloadTaskInfo::SetDuration(const TaskDuration& d) {
    MutexLock lock(m_csFields);
    m_duration = d;
}

void CZQDownloadTaskInfo::SetPartLists(const std::vector<int64_t>& vecWriteOffset,
                                       const std::vector<int64_t>& vecWriteFrom) {
    // All three lists are built before the lock. If memory runs out, the exception leaves the
    // object unchanged, and after the swaps the old lists are freed once the lock is released.
    std::vector<AtomicInt64> offsets(vecWriteOffset.begin(), vecWriteOffset.end());
    std::vector<AtomicInt64> froms(vecWriteFrom.begin(), vecWriteFrom.end());
    // Sized from the WriteFrom list and filled with the marker, so earlier block ends are lost.
    // Call SetBlockEnds after this method, not before it.
    std::vector<AtomicInt64> tos(vecWriteFrom.size(), AtomicInt64(BLOCK_END_BY_RULE));
    MutexLock lock(m_csFields);
    WriteOffset.swap(offsets);
    WriteFrom.swap(froms);
    WriteTo.swap(tos);
}

void CZQDownloadTaskInfo::SetBlockEnds(const std::vector<int64_t>& vecWriteTo) {
    MutexLock lock(m_csFields);
    // Stops at the shorter list: with 4 parts and 3 ends, the fourth keeps its present value, and
    // surplus ends are ignored. The list is never resized here.
    for (size_t i = 0; i < WriteTo.size() && i < vecWriteTo.size(); ++i) WriteTo[i] = vecWriteTo[i];
}

CZQDownloadTaskInfo::Snapshot CZQDownloadTaskInfo::TakeSnapshot() const {
    Snapshot snap;
    snap.TaskId = TaskId;
    MutexLock lock(m_csFields);
    snap.DownloadUrl = m_strDownloadUrl;
    snap.FilePath = m_strFilePath;
    snap.FileName = m_strFileName;
    snap.MD5 = m_strMD5;
    snap.FileSize = FileSize.load();
    snap.DownloadedBytes = DownloadedBytes.load();
    snap.CompleteBytes = CompleteBytes.load();
    snap.CurrPosition = CurrPosition.load();
    snap.MD5CheckedSize = MD5CheckedSize.load();
    snap.SupportPartial = SupportPartial.load();
    snap.WriteOffset.assign(WriteOffset.begin(), WriteOffset.end());
    snap.WriteFrom.assign(WriteFrom.begin(), WriteFrom.end());
    snap.WriteTo.assign(WriteTo.begin(), WriteTo.end());
    snap.Status = Status.load();
    snap.PartCount = PartCount.load();
    snap.StartTime = m_stStartTime;
    snap.LastStartTime = m_stLastStartTime;
    snap.DownloadDuration = m_duration;
    snap.Custom = m_mapCustom;
    snap.ETag = m_strETag;
    snap.LastModified = m_strLastModified;
    snap.HeaderOrigin = m_strHeaderOrigin;
    snap.TempName = m_strTempName;
    snap.RestartCount = RestartCount.load();
    snap.SizeUnknown = SizeUnknown.load();
    snap.HostRenames = HostRenames.load();
    snap.Sources = m_sources.Get();
    return snap;
}

HRESULT CreateTaskInfo(void** ppv, uint32_t dwTaskId, uint32_t dwPartCount) {
    CZQDownloadTaskInfo* pInfo = nullptr;
    try {
        // The constructor also allocates the part lists, so a large part count can end in
        // E_OUTOFMEMORY here as well.
        pInfo = new CZQDownloadTaskInfo(dwTaskId, dwPartCount);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // A temporary reference keeps the object alive during the query. On success the caller's
    // reference remains after the release below; on failure, a null ppv included, that release
    // gives up the only reference taken here.
    pInfo->NonDelegatingAddRef();
    const HRESULT hr = pInfo->NonDelegatingQueryInterface(IID_ITAVRETaskInfo, ppv);
    pInfo->NonDelegatingRelease();
    return hr;
}
