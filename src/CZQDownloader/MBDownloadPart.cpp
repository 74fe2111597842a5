#include "MBDownloadPart.h"

#include "CZQDownloadTaskInfo.h"
#include "HttpFields.h"
#include "Platform/Services.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <new>
#include <system_error>
#include <vector>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t* const kOpenRequest = L"MBDownloadPart::OpenRequest";
const wchar_t* const kProcessPart = L"MBDownloadPart::ProcessPart";
const wchar_t* const kProcessSubPart = L"MBDownloadPart::ProcessSubPart";
const wchar_t* const kPause = L"MBDownloadPart::Pause";
const wchar_t* const kAbort = L"MBDownloadPart::Abort";
const wchar_t* const kDestructor = L"MBDownloadPart::~MBDownloadPart";

constexpr uint32_t kRequestFlags = Platform::INET_FLAG_RELOAD | Platform::INET_FLAG_EXISTING_CONNECT |
                                   Platform::INET_FLAG_NO_CACHE_WRITE | Platform::INET_FLAG_NO_COOKIES;
constexpr uint32_t kNetworkTimeoutMs = 30000;
constexpr uint32_t kHttpOk = 200;
constexpr uint32_t kHttpPartialContent = 206;
// Bytes held for a coalesced write go to the file at the latest after this long, so a
// slow transfer shows (and saves) its progress.
constexpr int64_t kHoldAtMostMs = 500;
// How often a reading part tells the downloader that it moves.
constexpr int64_t kMovedEveryMs = 250;
// The smallest read under a rate limit.
constexpr uint64_t kMinReadUnit = 64;
// How often a part without work looks again while others still run.
constexpr uint32_t kLingerMs = 100;
// A rate is judged only after this long in a block.
constexpr int64_t kRateAfterMs = 1000;

const ConnectionSettings::HoldUp kNoHoldUp;

// Retry-After as delta-seconds (a date is not waited for); 0 when absent or not a number.
uint32_t RetryAfterSeconds(const std::wstring& strValue) {
    uint64_t u64 = 0;
    size_t i = 0;
    while (i < strValue.size() && strValue[i] == L' ') ++i;
    const size_t nFirst = i;
    for (; i < strValue.size() && strValue[i] >= L'0' && strValue[i] <= L'9' && u64 < 86400; ++i) {
        u64 = u64 * 10 + static_cast<uint64_t>(strValue[i] - L'0');
    }
    return i == nFirst ? 0u : static_cast<uint32_t>(std::min<uint64_t>(u64, 86400));
}

bool IsGoneStatus(uint32_t dwStatus) { return dwStatus == 404 || dwStatus == 410 || dwStatus == 416; }

HRESULT RefusedStatus(uint32_t dwStatus) {
    return static_cast<HRESULT>(static_cast<uint32_t>(E_MBD_HTTP_STATUS_BASE) + dwStatus);
}

// Texts handed out (the RANGE header, event 2's message) keep the logger's format rules
// but, unlike a log line, get no line feed.
constexpr size_t kHeaderChars = 260;
constexpr size_t kMessageChars = 4096;

std::wstring FormatText(size_t cchBuffer, const wchar_t* pszFormat, ...) {
    const std::wstring strFormat = TranslateFormatW(pszFormat);
    std::vector<wchar_t> buffer(cchBuffer, L'\0');
    va_list args;
    va_start(args, pszFormat);
    const int n = std::vswprintf(buffer.data(), buffer.size(), strFormat.c_str(), args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer.data(), static_cast<size_t>(n));
}

// How many attempts in a row a failure may take before the part gives up (0: no limit).
// A dropped or stalled connection is retried for ever: the server may come back. A file
// that cannot be written (full disk, I/O error, read-only) is not retried. A server that
// answered the probe well and now refuses the block gets a few attempts (about 23 s of
// back-off), a few more when the refusal is one of an overloaded server (about 41 s).
constexpr int kRefusedAttempts = 5;
constexpr int kBusyAttempts = 6;

int AttemptLimit(HRESULT hr) {
    if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) return 1;
    const uint32_t dwBase = static_cast<uint32_t>(E_MBD_HTTP_STATUS_BASE);
    const uint32_t dwCode = static_cast<uint32_t>(hr);
    if (dwCode < dwBase || dwCode >= dwBase + 1000u) return 0;
    const uint32_t dwStatus = dwCode - dwBase;
    if (dwStatus >= 500 || dwStatus == 408 || dwStatus == 425 || dwStatus == 429) return kBusyAttempts;
    return kRefusedAttempts;
}

HRESULT FileFailure(int nErrno) { return HRESULT_FROM_WIN32(nErrno != 0 ? nErrno : EIO); }

// Whole seconds of jitter: 1 or 2, 3 only for the largest draw. glibc's rand() has a
// 31-bit range, so a 15-bit draw keeps the waits as they are meant to be.
uint32_t JitterSeconds() {
    const int nDraw = std::rand() & 0x7FFF;
    return static_cast<uint32_t>(nDraw / 32767.0 * 2.0 + 1.0);
}

}  // namespace

MBDownloadPart::MBDownloadPart(const uint32_t* pdwTaskId, uint32_t nPartIndex, int64_t i64Start, int64_t i64End,
                               AtomicInt64* pi64BytesWritten)
    : m_nPartIndex(nPartIndex),
      m_i64Start(i64Start),
      m_i64End(i64End),
      m_pi64BytesWritten(pi64BytesWritten),
      m_pdwTaskId(pdwTaskId) {}

MBDownloadPart::~MBDownloadPart() {
    TAVRE_LOGA(kSource, kDestructor, "~MBDownloadPart : %I64d\n", static_cast<int64_t>(m_nPartIndex));
    Abort();
    JoinWorker();
}

HRESULT MBDownloadPart::InitPart(HINTERNET hConnect, const wchar_t* szObjectName, bool bSupportPartial,
                                 const wchar_t* szTempBase, bool bSecure) {
    m_hConnect = hConnect;
    m_szObjectName = szObjectName ? szObjectName : L"";
    m_bSecure = bSecure;
    m_bSupportPartial = bSupportPartial;

    const HRESULT hr = OpenTempFile(szTempBase);
    if (FAILED(hr)) {
        SendEvent(PART_EVT_RESULT, m_nPartIndex, hr);
        m_hrResult = hr;
        return hr;
    }
    if (m_pi64BytesWritten->load() == m_i64End - m_i64Start + 1) {
        SendEvent(PART_EVT_RESULT, m_nPartIndex, S_FALSE);
        m_hrResult = S_FALSE;
        return S_FALSE;
    }
    return S_OK;
}

HRESULT MBDownloadPart::OpenTempFile(const wchar_t* szTempBase) {
    if (szTempBase == nullptr) return E_INVALIDARG;
    m_szTempFile = std::wstring(szTempBase) + L".tmp";
    // No fixed 260-character limit here, but a path the OS cannot take fails now
    // rather than at every attempt.
    if (Platform::NativePath(m_szTempFile).size() >= Platform::MaxNativePathBytes()) return E_INVALIDARG;

    // A block past the file's end has nothing to write: such a part opens the file only
    // if it takes over a tail (a small file has one real part and several of these).
    const bool bNothingToWrite = m_bSupportPartial && m_i64Start > m_i64End;
    // Such a part with nothing counted ends the same whether the file is there or not:
    // no look at the disk for it.
    if (bNothingToWrite && m_pi64BytesWritten->load() == 0) return S_OK;
    if (m_bSupportPartial && Platform::PathFileExists(m_szTempFile)) {
        // Resume: the count stays as recorded.
        if (bNothingToWrite) return S_OK;
        m_hTempFile = Platform::File::Open(m_szTempFile, Platform::File::Mode::ReadWriteExisting);
        return m_hTempFile.IsOpen() ? S_OK : E_MBD_TEMP_FILE_FAILED;
    }
    *m_pi64BytesWritten = 0;
    if (bNothingToWrite) return S_OK;
    // Not tested here: an unusable file shows at the first attempt's positioning.
    m_hTempFile = Platform::File::Open(m_szTempFile, Platform::File::Mode::ReadWriteCreate);
    return S_OK;
}

int64_t MBDownloadPart::CompleteCount() const {
    return m_bSupportPartial ? m_i64End - m_i64Start + 1 : m_i64End.load();
}

// Without a length only a clean end of the body tells (ResponseEnded).
bool MBDownloadPart::IsComplete() const {
    return !m_bLengthUnknown && m_pi64BytesWritten->load() == CompleteCount();
}

void MBDownloadPart::RecordCause(const FailureCause& cause) const {
    TAVRE_LOGW(kSource, kProcessSubPart, L"(Part:%d)cause: %ls", static_cast<int>(m_nPartIndex), cause.strText.c_str());
    if (m_pRecord != nullptr) m_pRecord->RecordFailure(cause);
}

void MBDownloadPart::SendEvent(uint32_t nEvent, int64_t i64Argument, int64_t i64Value) {
    if (m_pfnPartEvent) m_pfnPartEvent(nEvent, i64Argument, i64Value, m_pEventContext);
}

void MBDownloadPart::SetConnectionOptions() {
    const uint32_t dwPartCount = m_pRecord != nullptr ? m_pRecord->GetPartCount() : 1;
    const ConnectionSettings* pSettings = m_pSettings;
    if (pSettings != nullptr && pSettings->bConnectionsPerDownload) {
        // This download's own limit: another download from the server keeps its parts.
        Platform::InetSetOption(m_hConnect, Platform::INET_OPTION_MAX_CONNS_PER_SERVER, dwPartCount + 1);
    } else {
        // Process-wide, so every part of the download can keep a request open at once.
        Platform::InetSetOption(nullptr, Platform::INET_OPTION_MAX_CONNS_PER_SERVER, dwPartCount + 1);
        Platform::InetSetOption(nullptr, Platform::INET_OPTION_MAX_CONNS_PER_1_0_SERVER, dwPartCount + 1);
        Platform::InetSetOption(nullptr, Platform::INET_OPTION_MAX_CONNS_PER_PROXY, dwPartCount + 1);
    }
    Platform::InetSetOption(nullptr, Platform::INET_OPTION_CONNECT_TIMEOUT, kNetworkTimeoutMs);
    Platform::InetSetOption(nullptr, Platform::INET_OPTION_SEND_TIMEOUT, kNetworkTimeoutMs);
    Platform::InetSetOption(nullptr, Platform::INET_OPTION_RECEIVE_TIMEOUT, kNetworkTimeoutMs);
}

HRESULT MBDownloadPart::ProcessSubPart(int64_t i64From, int64_t i64To) {
    SetConnectionOptions();

    // Without ranges the body always starts at the file's first byte.
    if (!m_bSupportPartial) *m_pi64BytesWritten = 0;

    int nFileError = 0;
    if (!m_hTempFile.IsOpen()) {
        m_hTempFile = Platform::File::Open(m_szTempFile, Platform::File::Mode::ReadWriteExisting);
        if (!m_hTempFile.IsOpen()) nFileError = m_hTempFile.LastError();
    }

    HRESULT hr = S_OK;
    if (nFileError != 0 || !m_hTempFile.Seek(m_i64Start + m_pi64BytesWritten->load())) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d) SetFilePointer fails", m_nPartIndex);
        SendEvent(PART_EVT_STATE, m_nPartIndex, static_cast<int64_t>(PartState::FilePositionFailed));
        // The file's own error: a file that cannot be opened or positioned is not retried.
        const int nErrno = nFileError != 0 ? nFileError : m_hTempFile.LastError();
        RecordCause(FileCause(nErrno != 0 ? nErrno : EIO));
        hr = FileFailure(nErrno);
    } else {
        hr = SendAndReceiveHead(i64From, i64To);
    }

    CloseInternetHandle(m_hRequest);
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)ProcessSubPart for (%I64d - %I64d) end", m_nPartIndex, i64From,
               i64To);
    // A range that is fully written stays a success even when the stop signal came after
    // its last byte; otherwise the part would never ask for its next block.
    if (FAILED(hr) && m_hEvent.IsSet()) hr = E_ABORT;
    return hr;
}

void MBDownloadPart::AdoptRequest(HINTERNET hRequest, int64_t i64From, int64_t i64To) {
    CloseInternetHandle(m_hAdopted);
    m_i64AdoptedFrom = i64From;
    m_i64AdoptedTo = i64To;
    m_hAdopted.store(hRequest);
}

bool MBDownloadPart::TakeAdopted(int64_t i64From, int64_t* pi64To) {
    HINTERNET hAdopted = m_hAdopted.exchange(nullptr);
    if (hAdopted == nullptr) return false;
    if (i64From != m_i64AdoptedFrom || *pi64To < i64From) {
        CloseInternetHandle(hAdopted);
        return false;
    }
    // The probe's shorter wait for its head does not hold for the body.
    Platform::InetSetOption(hAdopted, Platform::INET_OPTION_RECEIVE_TIMEOUT, kNetworkTimeoutMs);
    m_hRequest.store(hAdopted);
    if (m_bSupportPartial) *pi64To = std::min(*pi64To, m_i64AdoptedTo);
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)Reads the probe's answer up to %I64d", m_nPartIndex, *pi64To);
    return true;
}

HRESULT MBDownloadPart::SendAndReceiveHead(int64_t i64From, int64_t i64To) {
    const bool bAdopted = TakeAdopted(i64From, &i64To);
    HRESULT hr = bAdopted ? S_OK : OpenRequest(i64From, i64To);
    if (FAILED(hr)) return hr;

    const HINTERNET hRequest = m_hRequest.load();
    // An Abort that came before the handle was stored could not close it.
    if (m_hEvent.IsSet()) return E_ABORT;
    m_i64ActivityMs = NowMs();
    m_bInRequest = true;
    struct RequestEnds {
        std::atomic<bool>& b;
        ~RequestEnds() { b = false; }
    } requestEnds{m_bInRequest};

    // The request could not be sent or its response head not received.
    auto networkFailed = [this](const char* pszFormat) {
        TAVRE_LOGA(kSource, kProcessSubPart, pszFormat, m_nPartIndex, static_cast<unsigned>(E_MBD_NETWORK_FAILED));
        if (!m_hEvent.IsSet() && !m_bRelieved) RecordCause(LastTransportCause());
        SendEvent(PART_EVT_STATE, m_nPartIndex, static_cast<int64_t>(PartState::SendReceiveFailed));
        return E_MBD_NETWORK_FAILED;
    };
    if (!bAdopted) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)HttpSendRequestExW begin", m_nPartIndex);
        if (!Platform::HttpSend(hRequest)) return networkFailed("(Part:%d)HttpSendRequestExW Error, hr = %.8X");
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)HttpSendRequestExW completed", m_nPartIndex);
        if (!Platform::HttpEnd(hRequest)) return networkFailed("(Part:%d)HttpEndRequestW Error, hr = %.8X");
    }
    SendEvent(PART_EVT_STATE, m_nPartIndex, static_cast<int64_t>(PartState::HeadReceived));

    // Judged before the first read, so no byte of a refused response reaches the file.
    hr = CheckResponse(hRequest, i64From, i64To);
    if (FAILED(hr)) return hr;

    return ReadBody(hRequest, i64From, i64To);
}

HRESULT MBDownloadPart::CheckResponse(HINTERNET hRequest, int64_t i64From, int64_t i64To) {
    uint32_t dwInfo = 0;
    if (!Platform::HttpQueryStatusCode(hRequest, &dwInfo)) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)HttpQueryInfoW fail", m_nPartIndex);
        return S_OK;
    }
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)ProcessSubPart for (%I64d - %I64d), dwInfo = %d", m_nPartIndex,
               i64From, i64To, static_cast<int>(dwInfo));
    if (dwInfo != kHttpOk && dwInfo != kHttpPartialContent) {
        std::wstring strReason;
        Platform::HttpQueryStatusText(hRequest, &strReason);
        FailureCause cause = HttpStatusCause(dwInfo, strReason);
        if (HoldUp().bGoneAtOnce && IsGoneStatus(dwInfo)) {
            // The probe found the file: no later attempt will find it again.
            cause.strText += L" (the file went away during the download)";
            cause.bPermanent = true;
            m_bAnswerGone = true;
        }
        RecordCause(cause);
        std::wstring strRetryAfter;
        if (Platform::HttpQueryHeader(hRequest, "Retry-After", &strRetryAfter)) {
            m_dwRetryAfterSec = RetryAfterSeconds(strRetryAfter);
        }
        return RefusedStatus(dwInfo);
    }

    // The body must begin at the byte the part writes next: a 200 carries the file from
    // its start, a 206 says where it starts.
    const int64_t i64Expected = m_bSupportPartial ? i64From : 0;
    int64_t i64Offered = 0;
    if (dwInfo == kHttpPartialContent) {
        std::wstring strRange;
        // Only where the bytes start counts here; a total of "*" is allowed.
        if (!Platform::HttpQueryHeader(hRequest, "Content-Range", &strRange) ||
            !ContentRangeStart(strRange, &i64Offered)) {
            i64Offered = -1;
        }
    }
    if (m_bSupportPartial && HoldUp().bRangeFallback && dwInfo == kHttpOk && SameVersion(hRequest)) {
        // The whole file of the version the probe saw: the server ignores the range.
        if (i64From != 0) return RangeRefused(L"200 with the whole file");
        return S_OK;
    }
    if (RemoteChanged(hRequest, dwInfo)) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)The file on the server changed, dwInfo = %d", m_nPartIndex,
                   static_cast<int>(dwInfo));
        SendEvent(PART_EVT_REMOTE_CHANGED, m_nPartIndex, 0);
        return E_MBD_REMOTE_CHANGED;
    }
    if (i64Offered != i64Expected && m_bSupportPartial && HoldUp().bRangeFallback && dwInfo == kHttpPartialContent) {
        return RangeRefused(L"206 for another range");
    }
    if (i64Offered != i64Expected) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)Response starts at %I64d instead of %I64d, refused",
                   m_nPartIndex, i64Offered, i64Expected);
        RecordCause(LocalCause(L"answer does not start at the byte asked for"));
        return E_MBD_PART_INCOMPLETE;
    }
    return S_OK;
}

const ConnectionSettings::HoldUp& MBDownloadPart::HoldUp() const {
    return m_pSettings != nullptr ? m_pSettings->holdUp : kNoHoldUp;
}

// A 200 that names the version the probe saw (or a request that named none).
bool MBDownloadPart::SameVersion(HINTERNET hRequest) const {
    if ((m_pRecord == nullptr && m_pSource == nullptr) || SourceIfRange().empty()) return true;
    std::wstring strValue;
    const std::wstring strETag = SourceETag();
    if (!strETag.empty() && Platform::HttpQueryHeader(hRequest, "ETag", &strValue) && strValue == strETag) {
        return true;
    }
    strValue.clear();
    const std::wstring strLastModified = SourceLastModified();
    return !strLastModified.empty() && Platform::HttpQueryHeader(hRequest, "Last-Modified", &strValue) &&
           strValue == strLastModified;
}

void MBDownloadPart::SetSource(uint32_t nSource, const PartSource* pSource) {
    m_nSource = nSource;
    m_pSource = pSource;
    m_bSourceSwitched = true;
    if (pSource == nullptr) return;
    m_hConnect = pSource->hConnect;
    m_szObjectName = pSource->strObjectName;
    m_bSecure = pSource->bSecure;
}

std::wstring MBDownloadPart::SourceETag() const {
    if (m_pSource) return m_pSource->strETag;
    return m_pRecord ? m_pRecord->GetETag() : std::wstring();
}

std::wstring MBDownloadPart::SourceLastModified() const {
    if (m_pSource) return m_pSource->strLastModified;
    return m_pRecord ? m_pRecord->GetLastModified() : std::wstring();
}

std::wstring MBDownloadPart::SourceIfRange() const {
    if (m_pSource) return m_pSource->IfRangeValidator();
    return m_pRecord ? m_pRecord->GetIfRangeValidator() : std::wstring();
}

bool MBDownloadPart::MovedToAnotherSource(HRESULT hr) {
    if (m_pSource == nullptr) return false;
    m_bSourceSwitched = false;
    SendEvent(PART_EVT_SOURCE_FAILED, m_nPartIndex, hr);
    return m_bSourceSwitched;
}

HRESULT MBDownloadPart::RangeRefused(const wchar_t* pszWhy) {
    TAVRE_LOGW(kSource, kProcessSubPart, L"(Part:%d)The server ignores byte ranges: %ls", static_cast<int>(m_nPartIndex),
               pszWhy);
    FailureCause cause = LocalCause(L"the server ignores byte ranges");
    RecordCause(cause);
    SendEvent(PART_EVT_RANGES_IGNORED, m_nPartIndex, 0);
    return E_MBD_RANGES_IGNORED;
}

int64_t MBDownloadPart::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MBDownloadPart::NoteActivity() {
    const int64_t i64Now = NowMs();
    m_i64ActivityMs = i64Now;
    if (i64Now - m_i64MovedSentMs < kMovedEveryMs) return;
    m_i64MovedSentMs = i64Now;
    SendEvent(PART_EVT_MOVED, m_nPartIndex, i64Now);
}

bool MBDownloadPart::RelieveIfStalled(int64_t i64NowMs, int64_t i64AfterMs) {
    if (!m_bInRequest || m_bRateWait || m_hEvent.IsSet() || i64NowMs - m_i64ActivityMs.load() < i64AfterMs) {
        return false;
    }
    if (m_bRelieved.exchange(true)) return false;
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)No bytes for %I64d ms while others move: asking again",
               m_nPartIndex, i64NowMs - m_i64ActivityMs.load());
    CloseInternetHandle(m_hRequest);
    return true;
}

double MBDownloadPart::BlockRate(int64_t i64NowMs, bool bFinished) {
    std::lock_guard<std::mutex> lock(m_csEnd);
    const int64_t i64Ms = i64NowMs - m_i64BlockSinceMs;
    if (m_i64BlockSinceMs == 0 || (!bFinished && i64Ms < kRateAfterMs)) return -1.0;
    return static_cast<double>(m_i64BlockBytes) * 1000.0 / static_cast<double>(std::max<int64_t>(i64Ms, 1));
}

// With ranges, an answer from another version of the file: a 200 to an If-Range
// request, a Content-Range total that is not the size, or another strong ETag.
bool MBDownloadPart::RemoteChanged(HINTERNET hRequest, uint32_t dwStatus) const {
    const CZQDownloadTaskInfo* pRec = m_pRecord;
    if (!m_bSupportPartial || pRec == nullptr) return false;
    if (dwStatus == kHttpOk) return !SourceIfRange().empty();
    std::wstring strValue;
    int64_t i64Total = 0;
    int64_t i64First = 0, i64Last = 0;
    if (Platform::HttpQueryHeader(hRequest, "Content-Range", &strValue) &&
        ParseContentRange(strValue, &i64First, &i64Last, &i64Total) && i64Total != pRec->GetFileSize()) {
        return true;
    }
    const std::wstring strETag = SourceETag();
    strValue.clear();
    return !strETag.empty() && Platform::HttpQueryHeader(hRequest, "ETag", &strValue) && !strValue.empty() &&
           strValue != strETag;
}

HRESULT MBDownloadPart::ReadBody(HINTERNET hRequest, int64_t i64From, int64_t i64To) {
    // Never more than was asked for in this attempt, nor past the block's end.
    const int64_t i64Asked = m_bSupportPartial ? i64To - i64From + 1 : CompleteCount();
    const uint32_t cbUnit = ReadUnit();
    int64_t i64Got = 0;
    m_writeBuffer.Begin(m_i64Start + m_pi64BytesWritten->load());
    {
        std::lock_guard<std::mutex> lock(m_csEnd);
        m_i64Accepted = m_pi64BytesWritten->load();
    }
    m_bConnected = true;
    struct Disconnected {
        std::atomic<bool>& b;
        ~Disconnected() { b = false; }
    } disconnected{m_bConnected};
    int64_t i64HeldSinceMs = 0;

    for (;;) {
        if (m_hEvent.IsSet()) return EndOfBody(E_ABORT);

        // Straight into the write buffer: libcurl's callback copies into it, and no copy follows.
        size_t cbRoom = 0;
        unsigned char* pInto = m_writeBuffer.Room(&cbRoom);
        if (pInto == nullptr) return E_OUTOFMEMORY;
        uint32_t cbRead = 0;
        const uint32_t cbAsk = static_cast<uint32_t>(std::min<size_t>(cbUnit, cbRoom));
        // With ranges every byte asked for being in is a success, also where the answer
        // carried only the block's front (the probe's): the rest is asked for at once.
        const bool bAllAsked = m_bSupportPartial && i64Got == i64Asked;
        if (!Platform::InternetReadFile(hRequest, pInto, cbAsk, &cbRead)) {
            const HRESULT hr = FlushWrites();
            if (FAILED(hr)) return hr;
            // Every byte is in; only the end of the body was lost.
            return IsComplete() || bAllAsked ? S_OK : ReadFailed(i64From, i64To);
        }
        if (cbRead == 0) {
            const HRESULT hr = FlushWrites();
            if (FAILED(hr)) return hr;
            return bAllAsked && !IsComplete() ? S_OK : ResponseEnded();
        }
        NoteActivity();
        WaitForRateLimit(cbRead);

        const size_t cbKeep = TakeIn(cbRead, i64Asked - i64Got);
        if (cbKeep > 0) {
            if (m_writeBuffer.Pending() == 0) i64HeldSinceMs = NowMs();
            HRESULT hr = CommitBuffered(cbKeep);
            if (SUCCEEDED(hr) && m_writeBuffer.Pending() > 0 && NowMs() - i64HeldSinceMs >= kHoldAtMostMs) {
                hr = FlushWrites();
            }
            if (FAILED(hr)) return hr;
            i64Got += static_cast<int64_t>(cbKeep);
        }
        if (cbKeep < cbRead) {
            // The server sends more than was asked for: the rest is not ours to write.
            const HRESULT hr = EndOfBody(E_MBD_PART_INCOMPLETE);
            TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)Bytes past %I64d dropped", m_nPartIndex,
                       m_i64Start + m_pi64BytesWritten->load() - 1);
            return hr;
        }
    }
}

size_t MBDownloadPart::TakeIn(size_t cbRead, int64_t i64Limit) {
    std::lock_guard<std::mutex> lock(m_csEnd);
    const int64_t i64Room = std::max<int64_t>(0, std::min(CompleteCount() - m_i64Accepted, i64Limit));
    const size_t cbKeep = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cbRead), i64Room));
    m_i64Accepted += static_cast<int64_t>(cbKeep);
    m_i64BlockBytes += static_cast<int64_t>(cbKeep);
    return cbKeep;
}

// A count loaded from a task list is ahead of m_i64Accepted until the first read.
int64_t MBDownloadPart::ClaimedLocked() const {
    return std::max(m_i64Accepted, m_pi64BytesWritten->load());
}

int64_t MBDownloadPart::UnclaimedBytes() {
    if (!m_bSupportPartial) return 0;
    std::lock_guard<std::mutex> lock(m_csEnd);
    return std::max<int64_t>(0, m_i64End - m_i64Start + 1 - ClaimedLocked());
}

bool MBDownloadPart::GiveUpTail(int64_t i64MinBytes, int64_t* pi64From, int64_t* pi64To, bool bAll) {
    if (!m_bSupportPartial) return false;
    std::lock_guard<std::mutex> lock(m_csEnd);
    const int64_t i64Next = m_i64Start + ClaimedLocked();
    const int64_t i64Left = m_i64End - i64Next + 1;
    if (bAll ? i64Left <= 0 : i64Left < 2 * i64MinBytes) return false;
    *pi64From = bAll ? i64Next : i64Next + i64Left / 2;
    *pi64To = m_i64End;
    m_i64End = *pi64From - 1;
    return true;
}

void MBDownloadPart::SetBlock(int64_t i64Start, int64_t i64End) {
    std::lock_guard<std::mutex> lock(m_csEnd);
    m_i64Start = i64Start;
    m_i64End = i64End;
    m_i64Accepted = 0;
    m_i64BlockBytes = 0;
    m_i64BlockSinceMs = 0;
}

HRESULT MBDownloadPart::CommitBuffered(size_t cbData) {
    size_t cbWritten = 0;
    const HRESULT hr = m_writeBuffer.Commit(m_hTempFile, cbData, &cbWritten);
    return WriteDone(hr, cbWritten);
}

HRESULT MBDownloadPart::FlushWrites() {
    size_t cbWritten = 0;
    const HRESULT hr = m_writeBuffer.Flush(m_hTempFile, &cbWritten);
    return WriteDone(hr, cbWritten);
}

// The count follows what reached the file, so a stop at any moment leaves it exact.
HRESULT MBDownloadPart::WriteDone(HRESULT hr, size_t cbWritten) {
    if (cbWritten > 0) {
        *m_pi64BytesWritten += static_cast<int64_t>(cbWritten);
        SendEvent(PART_EVT_PROGRESS, m_pdwTaskId ? *m_pdwTaskId : 0, static_cast<int64_t>(cbWritten));
    }
    if (FAILED(hr)) {
        TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)fwrite met some error", m_nPartIndex);
        // The file's error (ENOSPC, EIO, ...): the part ends with it instead of retrying.
        RecordCause(FileCause(static_cast<int>(static_cast<uint32_t>(hr) & 0xFFFFu)));
    }
    return hr;
}

// Writes what is held, then: S_OK when the block is complete, hrIncomplete otherwise,
// or the failure of the write.
HRESULT MBDownloadPart::EndOfBody(HRESULT hrIncomplete) {
    const HRESULT hr = FlushWrites();
    if (FAILED(hr)) return hr;
    return IsComplete() ? S_OK : hrIncomplete;
}

// Under a low rate limit a full unit would be held for many seconds before it counts:
// reads then take about an eighth of a second's worth. Without one a read takes what the
// write buffer has room for.
uint32_t MBDownloadPart::ReadUnit() const {
    const uint32_t cbUnit = std::min<uint32_t>(m_uPartUnit * 1024u, static_cast<uint32_t>(MBD_PART_READ_BUFFER));
    const ConnectionSettings* pSettings = m_pSettings;
    if (pSettings == nullptr || !pSettings->spRateLimiter) return UINT32_MAX;
    const uint64_t u64Rate = pSettings->spRateLimiter->Rate();
    if (u64Rate == 0) return UINT32_MAX;
    return static_cast<uint32_t>(std::clamp<uint64_t>(u64Rate / 8, kMinReadUnit, cbUnit));
}

void MBDownloadPart::WaitForRateLimit(uint32_t cbRead) {
    const ConnectionSettings* pSettings = m_pSettings;
    // A stop ends the wait; the loop's next look at the stop signal ends the read.
    if (pSettings == nullptr || !pSettings->spRateLimiter) return;
    // Our own wait, not the server's silence: no stall relief meanwhile.
    m_bRateWait = true;
    pSettings->spRateLimiter->Consume(cbRead, m_hEvent);
    m_i64ActivityMs = NowMs();
    m_bRateWait = false;
}

HRESULT MBDownloadPart::ReadFailed(int64_t i64From, int64_t i64To) {
    HRESULT hrCode = S_OK;
    if (!m_hEvent.IsSet() && !m_bRelieved) RecordCause(LastTransportCause());
    if (!m_bSupportPartial && !m_hEvent.IsSet()) {
        *m_pi64BytesWritten = 0;
        hrCode = E_MBD_NETWORK_FAILED;
        if (m_pfnPartEvent) {
            // Lives on this stack until the notification returns.
            const std::wstring strText =
                FormatText(kMessageChars, L"No content to read, i64From = %I64d, i64To = %I64d",
                           static_cast<long long>(i64From), static_cast<long long>(i64To));
            SendEvent(PART_EVT_MESSAGE, hrCode, static_cast<int64_t>(reinterpret_cast<intptr_t>(strText.c_str())));
        }
    }
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)InternetReadFile Error :, hr = %.8X", m_nPartIndex,
               static_cast<unsigned>(hrCode));
    return hrCode != S_OK ? hrCode : E_UNEXPECTED;
}

HRESULT MBDownloadPart::ResponseEnded() {
    TAVRE_LOGA(kSource, kProcessSubPart, "(Part:%d)No content to read, m_pi64BytesWritten = %I64d", m_nPartIndex,
               m_pi64BytesWritten->load());
    if (IsComplete() || m_bLengthUnknown) return S_OK;
    RecordCause(LocalCause(L"response ended early"));
    if (!m_bSupportPartial) {
        // The retry fetches the file from its first byte again.
        *m_pi64BytesWritten = 0;
        if (m_pfnPartEvent) {
            const std::wstring strText =
                FormatText(kMessageChars, L"(Part:%d)No content to read, m_pi64BytesWritten = %I64d",
                           static_cast<int>(m_nPartIndex), static_cast<long long>(m_pi64BytesWritten->load()));
            SendEvent(PART_EVT_MESSAGE, 0, static_cast<int64_t>(reinterpret_cast<intptr_t>(strText.c_str())));
        }
    }
    return E_MBD_PART_INCOMPLETE;
}

HRESULT MBDownloadPart::OpenRequest(int64_t i64From, int64_t i64To) {
    const uint32_t dwFlags = kRequestFlags | (m_bSecure ? Platform::INET_FLAG_SECURE : 0u);
    TAVRE_LOGA(kSource, kOpenRequest, "MBDownloadPart::OpenRequest -- OpenRequestFlags = 0x%08X", dwFlags);

    const HINTERNET hRequest = Platform::HttpOpen(m_hConnect, L"GET", m_szObjectName, dwFlags);
    m_hRequest.store(hRequest);
    if (hRequest == nullptr) {
        TAVRE_LOGA(kSource, kOpenRequest, "(Part:%d)OpenRequest - HttpOpenRequestW fail", m_nPartIndex);
        RecordCause(LocalCause(L"request not opened"));
        return E_FAIL;
    }
    if (m_bSupportPartial) {
        const std::wstring strHeader = FormatText(kHeaderChars, L"RANGE: bytes=%I64d-%I64d",
                                                  static_cast<long long>(i64From), static_cast<long long>(i64To));
        if (!Platform::HttpAddHeaders(hRequest, strHeader, Platform::INET_ADDREQ_FLAG_ADD)) {
            TAVRE_LOGA(kSource, kOpenRequest, "(Part:%d)OpenRequest - HttpAddRequestHeadersW fail", m_nPartIndex);
            return E_FAIL;
        }
        // The range is wanted only from the version the probe saw; another one answers 200.
        const std::wstring strValidator = SourceIfRange();
        if (!strValidator.empty() &&
            !Platform::HttpAddHeaders(hRequest, L"If-Range: " + strValidator, Platform::INET_ADDREQ_FLAG_ADD)) {
            TAVRE_LOGA(kSource, kOpenRequest, "(Part:%d)OpenRequest - HttpAddRequestHeadersW fail", m_nPartIndex);
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT MBDownloadPart::StartPart(uint32_t uPartUnit) {
    (void)uPartUnit;  // the read unit is fixed
    PrepareRun();
    return StartWorker();
}

void MBDownloadPart::PrepareRun() {
    // At most one worker per part: one stopped by Abort may still be on its way out.
    JoinWorker();
    m_hEvent.Reset();
    m_uPartUnit = 16;
    // A running worker has no result yet; a result left from an earlier run (or from
    // InitPart) would let the completion check finish the download under it.
    m_hrResult = E_MBD_PART_PENDING;
}

HRESULT MBDownloadPart::StartWorker() {
    {
        MutexLock lock(m_csWorker);
        m_bWorkerRunning = true;
    }
    try {
        m_hThread = std::thread(&MBDownloadPart::PartThreadProc, this);
    } catch (const std::system_error&) {
        {
            MutexLock lock(m_csWorker);
            m_bWorkerRunning = false;
        }
        // No worker will report: the part has ended.
        m_hrResult = E_UNEXPECTED;
        return E_UNEXPECTED;
    }
    return S_OK;
}

void MBDownloadPart::PartThreadProc(MBDownloadPart* pPart) {
    if (pPart == nullptr) return;
    pPart->ProcessPart();
    MutexLock lock(pPart->m_csWorker);
    pPart->m_bWorkerRunning = false;
}

HRESULT MBDownloadPart::ProcessPart() {
    HRESULT hr = E_FAIL;
    try {
        // Also a block that starts beyond its end (a surplus part): nothing to fetch.
        if (m_pi64BytesWritten->load() >= m_i64End - m_i64Start + 1) {
            hr = S_OK;
            // A real block finished before a stop let it ask for the next one: ask now,
            // or the rest of the file would never be handed out.
            if (m_bSupportPartial && (m_i64Start <= m_i64End || m_bAsksWhenIdle)) AskForNextBlock(hr);
        } else {
            RunBlocks(hr);
        }
        FinishWorker(hr);
    } catch (...) {
        TAVRE_LOGA(kSource, kProcessPart, "[ProcessPart]Exception occurs");
    }
    return hr;
}

void MBDownloadPart::AskForNextBlock(HRESULT& hr) {
    m_bHasNextBlock = false;
    AskForWork();
    if (m_bHasNextBlock) RunBlocks(hr);
}

// A part told to linger asks again a little later and, in between, lets the downloader
// look at the parts still running (one may have stalled with nobody else moving).
void MBDownloadPart::AskForWork() {
    for (;;) {
        m_bLingers = false;
        SendEvent(PART_EVT_NEXT_BLOCK, m_nPartIndex, 0);
        if (m_bHasNextBlock || !m_bLingers) return;
        if (Platform::GetServices().SleepMillisecondsUnless(kLingerMs, m_hEvent)) return;
        SendEvent(PART_EVT_MOVED, m_nPartIndex, NowMs());
    }
}

void MBDownloadPart::RunBlocks(HRESULT& hr) {
    do {
        FetchBlock(hr);
        if (FAILED(hr) || !m_bSupportPartial) return;
        const double dRate = BlockRate(NowMs(), true);
        if (dRate > 0.0) m_dLastRate = dRate;
        // Cleared first: a downloader that is stopping hands out nothing and leaves the
        // flag alone, and the finished block must not be taken for a new one.
        m_bHasNextBlock = false;
        AskForWork();
    } while (m_bHasNextBlock);
}

void MBDownloadPart::FetchBlock(HRESULT& hr) {
    // The bytes still missing: with ranges a retry asks only for those.
    auto firstRange = [this](int64_t* pi64From, int64_t* pi64Length) {
        if (m_bSupportPartial) {
            const int64_t i64Count = m_pi64BytesWritten->load();
            *pi64From = m_i64Start + i64Count;
            *pi64Length = m_i64End - i64Count - m_i64Start + 1;
        } else {
            *pi64From = m_i64Start;
            *pi64Length = m_i64End - m_i64Start + 1;
        }
    };

    int nAttempt = -1;
    int nFailuresInARow = 0;  // of the kind of the latest failure
    bool bAtOnce = false;     // the last attempt was cut for a stall: no wait
    m_bAnswerGone = false;
    {
        std::lock_guard<std::mutex> lock(m_csEnd);
        m_i64BlockBytes = 0;
        m_i64BlockSinceMs = NowMs();
    }
    HRESULT hrPrevious = S_OK;
    int64_t i64From = 0;
    int64_t i64Length = 0;
    firstRange(&i64From, &i64Length);
    int64_t i64To = std::min(i64From + i64Length, m_i64End.load());
    do {
        if (nAttempt < 0) {
            nAttempt = 0;
        } else if (bAtOnce) {
            bAtOnce = false;
        } else {
            const uint32_t dwSeconds = RetryWaitSeconds(nAttempt);
            // A stop ends the wait at once; the attempt is not made.
            if (Platform::GetServices().SleepMillisecondsUnless(dwSeconds * 1000u, m_hEvent)) {
                hr = E_ABORT;
                return;
            }
        }

        const int64_t i64CountBefore = m_pi64BytesWritten->load();
        m_bRelieved = false;
        m_dwRetryAfterSec = 0;
        hr = ProcessSubPart(i64From, i64To);
        if (SUCCEEDED(hr)) {
            i64From = i64To + 1;
            nFailuresInARow = 0;
            m_nFailuresInARow = 0;
            if (m_bSupportPartial && !IsComplete()) {
                // The answer carried the block's front only: the rest goes out now.
                bAtOnce = true;
                firstRange(&i64From, &i64Length);
            }
        } else if (m_bRelieved && !m_hEvent.IsSet()) {
            // Cut for a stall while others moved: the rest goes out on a new connection now,
            // to another source when the download has one (a stalling source counts as failing).
            bAtOnce = true;
            MovedToAnotherSource(hr);
            firstRange(&i64From, &i64Length);
        } else if (!m_hEvent.IsSet() && hr != E_MBD_RANGES_IGNORED && MovedToAnotherSource(hr)) {
            // Another source takes over this block's rest: asked at once, a run of its own.
            bAtOnce = true;
            nFailuresInARow = 0;
            m_nFailuresInARow = 0;
            hrPrevious = S_OK;
            m_bAnswerGone = false;
            firstRange(&i64From, &i64Length);
        } else {
            if (m_hEvent.IsSet()) return;
            if (m_bAnswerGone || hr == E_MBD_RANGES_IGNORED) {
                TAVRE_LOGA(kSource, kProcessPart, "(Part:%d)Gave up at once, hr = %.8X", m_nPartIndex,
                           static_cast<unsigned>(hr));
                return;
            }
            // Bytes written, or another kind of failure, start the run of failures over.
            const bool bSameRun = AttemptLimit(hr) == AttemptLimit(hrPrevious) &&
                                  m_pi64BytesWritten->load() == i64CountBefore;
            nFailuresInARow = bSameRun ? nFailuresInARow + 1 : 1;
            m_nFailuresInARow = nFailuresInARow;
            // The host's view of the connections changes now, not at the next attempt.
            SendEvent(PART_EVT_MOVED, m_nPartIndex, 0);
            hrPrevious = hr;
            const int nLimit = AttemptLimit(hr);
            if (nLimit > 0 && nFailuresInARow >= nLimit) {
                TAVRE_LOGA(kSource, kProcessPart, "(Part:%d)Gave up after %d attempts, hr = %.8X", m_nPartIndex,
                           nFailuresInARow, static_cast<unsigned>(hr));
                return;
            }
            TAVRE_LOGA(kSource, kProcessPart, "internet failed, retry connection, index = %d", m_nPartIndex);
            firstRange(&i64From, &i64Length);
        }
        // A takeover may have moved the end down to what this part had taken in: the
        // block is then complete, whatever became of the attempt's last read.
        if (FAILED(hr) && m_bSupportPartial && IsComplete()) hr = S_OK;
        i64To = std::min(i64From + i64Length, m_i64End.load());
    } while (i64From <= m_i64End);
}

// 2^k seconds plus 1 to 3 of jitter, k growing to 4; a server's Retry-After is honoured
// up to the longest of these waits.
uint32_t MBDownloadPart::RetryWaitSeconds(int& nAttempt) const {
    const uint32_t dwJitter = JitterSeconds();
    uint32_t dwSeconds = dwJitter;
    if (nAttempt < 5) {
        dwSeconds += 1u << nAttempt;
        ++nAttempt;
    } else {
        dwSeconds += 16;
    }
    if (HoldUp().bRetryAfter && m_dwRetryAfterSec > dwSeconds) dwSeconds = std::min(m_dwRetryAfterSec, 16 + dwJitter);
    return dwSeconds;
}

void MBDownloadPart::FinishWorker(HRESULT hr) {
    {
        MutexLock lock(m_csWorker);
        m_hTempFile.Close();
    }
    // Every attempt has flushed it; a finished task must not hold one per part.
    m_writeBuffer.Release();
    m_hrResult = hr;
    SendEvent(PART_EVT_RESULT, m_nPartIndex, hr);
    TAVRE_LOGA(kSource, kProcessPart, "ProcessPart for Part%d end", m_nPartIndex);
}

void MBDownloadPart::JoinWorker() {
    if (!m_hThread.joinable()) return;
    if (m_hThread.get_id() == std::this_thread::get_id()) {
        // Called from inside an event on the worker itself: it ends on its own.
        m_hThread.detach();
        return;
    }
    m_hThread.join();
}

HRESULT MBDownloadPart::Pause() {
    if (!m_hEvent.IsSet()) m_hEvent.Set();
    // A read blocked on a stalled server would hold the pause for the whole receive time-out.
    CloseInternetHandle(m_hRequest);
    JoinWorker();
    TAVRE_LOGA(kSource, kPause, "Pause for Part%d end", m_nPartIndex);
    return S_OK;
}

HRESULT MBDownloadPart::Abort() {
    if (!m_hEvent.IsSet()) m_hEvent.Set();
    // Breaks a send or read the worker is blocked in.
    CloseInternetHandle(m_hRequest);
    CloseInternetHandle(m_hAdopted);
    {
        // A running worker may still write through the file; it closes it at its end.
        MutexLock lock(m_csWorker);
        if (!m_bWorkerRunning) m_hTempFile.Close();
    }
    TAVRE_LOGA(kSource, kAbort, "Abort for Part%d end", m_nPartIndex);
    return S_OK;
}
