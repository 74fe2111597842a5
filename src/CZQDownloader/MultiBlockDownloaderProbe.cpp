// The probe: one GET (optionally for two bytes) that learns the file's size and whether
// the server serves ranges, following redirects itself. No body is read here: with the
// probe as the first request (MultiBlockDownloaderFirstRequest.cpp) the first part reads it.
#include "MultiBlockDownloader.h"

#include "DigestFields.h"
#include "HttpFields.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"
#include "Utils/UrlText.h"
#include "Utils/WindowsFileName.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t* const kGetInfo = L"MultiBlockDownloader::GetInfo";

constexpr uint32_t kFlagsHttp = Platform::INET_FLAG_EXISTING_CONNECT | Platform::INET_FLAG_NO_CACHE_WRITE |
                                Platform::INET_FLAG_NO_AUTO_REDIRECT | Platform::INET_FLAG_NO_COOKIES;
constexpr uint32_t kFlagsHttps = kFlagsHttp | Platform::INET_FLAG_SECURE;
static_assert(kFlagsHttp == 0x24280000 && kFlagsHttps == 0x24A80000, "probe request flags");

// URL-derived texts (Location, object name, the redirect target) may be as long as a URL.
constexpr size_t kMaxUrlChars = Platform::INET_MAX_URL_LENGTH - 1;
// The receive time-out of every request: the probe's shorter waits grow up to it.
constexpr uint32_t kProbeHeadMaxMs = 30000;

unsigned HandleText(HINTERNET h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

unsigned SizeInBytes(const std::wstring& str) { return static_cast<unsigned>(str.size() * sizeof(wchar_t)); }

// pszLower: small letters.
bool EqualsNoCase(const std::wstring& str, const wchar_t* pszLower) {
    size_t i = 0;
    for (; i < str.size() && pszLower[i]; ++i) {
        if (std::towlower(static_cast<wint_t>(str[i])) != static_cast<wint_t>(pszLower[i])) return false;
    }
    return i == str.size() && pszLower[i] == L'\0';
}

bool IsHttps(const std::wstring& strScheme) { return EqualsNoCase(strScheme, L"https"); }

enum class Outcome { Succeeded, Redirected, Failed, Retry };

struct PassResult {
    Outcome eOutcome = Outcome::Failed;
    std::wstring strError;     // failure text; empty when the failure carries none
    std::wstring strLocation;  // the redirect target
    FailureCause cause;        // why it failed, for the host; empty when recorded already
};

PassResult Failure(std::wstring strError, FailureCause cause) {
    PassResult r;
    r.strError = std::move(strError);
    r.cause = std::move(cause);
    return r;
}

PassResult Failure(std::wstring strError, const wchar_t* pszCause) {
    return Failure(std::move(strError), LocalCause(pszCause));
}

bool IsRedirect(uint32_t dwStatus) {
    return dwStatus == 301 || dwStatus == 302 || dwStatus == 303 || dwStatus == 307 || dwStatus == 308;
}

PassResult Success() {
    PassResult r;
    r.eOutcome = Outcome::Succeeded;
    return r;
}

std::wstring StatusFailureText(uint32_t dwStatus) {
    wchar_t sz[64];
    std::swprintf(sz, 64, L"failed at HttpQueryInfo with HTTP code %d", static_cast<int>(dwStatus));
    return sz;
}

// A header value as the probe's buffer holds it: absent, or too long for it, is a failure.
bool QueryHeader(HINTERNET hRequest, const char* pszName, size_t cchMax, std::wstring* pstrValue) {
    return Platform::HttpQueryHeader(hRequest, pszName, pstrValue) && pstrValue->size() <= cchMax;
}

bool IsHttpUrl(const std::wstring& strUrl) {
    Platform::UrlComponents components;
    if (!Platform::InetCrackUrl(strUrl, &components)) return false;
    return IsHttps(components.strScheme) || EqualsNoCase(components.strScheme, L"http");
}

}  // namespace

struct MultiBlockDownloader::ProbeSteps {
    static void ReadValidators(MultiBlockDownloader& d);
    static PassResult WithServerDigest(MultiBlockDownloader& d, uint32_t dwStatus, PassResult r);
    static PassResult ReadContentRange(MultiBlockDownloader& d);
    static PassResult TakeUnknownLength(MultiBlockDownloader& d);
    static PassResult ReadContentLength(MultiBlockDownloader& d, uint32_t dwStatus);
    static PassResult ReadLocation(MultiBlockDownloader& d, uint32_t dwStatus);
    static PassResult ProbeOnce(MultiBlockDownloader& d, bool bTryPartial);
    static PassResult SendOnce(MultiBlockDownloader& d, bool bTryPartial, uint32_t dwFlags,
                               const std::wstring& strObjectName, uint32_t dwHeadMs);
    static PassResult ProbeFollowingRedirects(MultiBlockDownloader& d, bool bTryPartial);
    static std::wstring FileNameFromAnswer(MultiBlockDownloader& d);
    static void DeriveFileName(MultiBlockDownloader& d, bool bSucceeded);
};

// The validators of the answer that gave the size; a resume checks against them.
void MultiBlockDownloader::ProbeSteps::ReadValidators(MultiBlockDownloader& d) {
    std::wstring strETag;
    std::wstring strLastModified;
    if (!QueryHeader(d.m_hRequest.load(), "ETag", MBD_HEADER_MAX_CHARS, &strETag)) strETag.clear();
    if (!QueryHeader(d.m_hRequest.load(), "Last-Modified", MBD_HEADER_MAX_CHARS, &strLastModified)) {
        strLastModified.clear();
    }
    d.m_pTaskInfo->SetValidators(strETag, strLastModified);
}

// The digest the answer that gave the size states, when the host wants it checked.
// Content-Digest covers the bytes as sent: it counts for the whole file unencoded only.
PassResult MultiBlockDownloader::ProbeSteps::WithServerDigest(MultiBlockDownloader& d, uint32_t dwStatus,
                                                             PassResult r) {
    if (r.eOutcome != Outcome::Succeeded) return r;
    if (!d.m_bServerDigests) {
        // Not wanted now: one a task list kept is not checked either.
        d.m_pTaskInfo->Sources().SetServerDigest(StatedDigest());
        return r;
    }
    HINTERNET hRequest = d.m_hRequest.load();
    std::wstring strRepr, strContent, strDigest, strCoding, strRange;
    if (!Platform::HttpQueryHeader(hRequest, "Repr-Digest", &strRepr)) strRepr.clear();
    if (!Platform::HttpQueryHeader(hRequest, "Content-Digest", &strContent)) strContent.clear();
    if (!Platform::HttpQueryHeader(hRequest, "Digest", &strDigest)) strDigest.clear();
    const bool bCoded = Platform::HttpQueryHeader(hRequest, "Content-Encoding", &strCoding) && !strCoding.empty() &&
                        !EqualsNoCase(strCoding, L"identity");
    bool bWhole = dwStatus == 200;
    int64_t i64First = 0, i64Last = 0, i64Total = 0;
    if (dwStatus == 206) {
        bWhole = QueryHeader(hRequest, "Content-Range", MBD_HEADER_MAX_CHARS, &strRange) &&
                 ParseContentRange(strRange, &i64First, &i64Last, &i64Total) && i64First == 0 && i64Last + 1 == i64Total;
    }
    StatedDigest digest;
    if (!ChooseServerDigest(strRepr, strContent, bWhole && !bCoded, strDigest, &digest)) digest = StatedDigest();
    if (!digest.empty()) {
        TAVRE_LOGW(kSource, kGetInfo, L"[TAVRE]The server states %ls in %ls", digest.Text().c_str(),
                   digest.strSource.c_str());
    }
    d.m_pTaskInfo->Sources().SetServerDigest(digest);
    return r;
}

PassResult MultiBlockDownloader::ProbeSteps::ReadContentRange(MultiBlockDownloader& d) {
    std::wstring strInfo;
    if (!QueryHeader(d.m_hRequest.load(), "Content-Range", MBD_HEADER_MAX_CHARS, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE", L"no usable Content-Range in the answer");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_RANGE), szInfo = %ls, dwInfoSize = %u",
               strInfo.c_str(), SizeInBytes(strInfo));
    // A total that is "*", out of bounds or at odds with the range is as good as no
    // header: the second try goes without ranges.
    int64_t i64First = 0, i64Last = 0, i64Total = 0;
    if (!ParseContentRange(strInfo, &i64First, &i64Last, &i64Total) || i64First != 0 || i64Last > d.ProbeRangeEnd()) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE", L"no usable Content-Range in the answer");
    }
    d.m_i64FirstRequestEnd = i64Last;
    d.m_pTaskInfo->SetFileSize(i64Total);
    d.m_pTaskInfo->SetSupportPartial(true);
    ReadValidators(d);
    return Success();
}

// A 200 without a length (chunked, or ended by the close) is fetched whole, without
// ranges; its size is what arrives when the body ends cleanly.
PassResult MultiBlockDownloader::ProbeSteps::TakeUnknownLength(MultiBlockDownloader& d) {
    TAVRE_LOGA(kSource, kGetInfo, "HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH) none, size unknown");
    d.m_pTaskInfo->SetFileSize(0);
    d.m_pTaskInfo->SetSupportPartial(false);
    d.m_pTaskInfo->SetSizeUnknown(true);
    ReadValidators(d);
    return Success();
}

PassResult MultiBlockDownloader::ProbeSteps::ReadContentLength(MultiBlockDownloader& d, uint32_t dwStatus) {
    std::wstring strInfo;
    // With a transfer coding the body's own framing ends it; a Content-Length beside it
    // says nothing (RFC 9112 6.3).
    const bool bCoded = Platform::HttpQueryHeader(d.m_hRequest.load(), "Transfer-Encoding", &strInfo);
    if ((bCoded || !Platform::HttpQueryHeader(d.m_hRequest.load(), "Content-Length", &strInfo)) && dwStatus == 200) {
        return TakeUnknownLength(d);
    }
    if (!QueryHeader(d.m_hRequest.load(), "Content-Length", MBD_HEADER_MAX_CHARS, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH", L"no Content-Length in the answer");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), dwInfoSize = %u", SizeInBytes(strInfo));
    int64_t i64Size = 0;
    if (!ParseContentLength(strInfo, &i64Size)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH", LocalCause(L"invalid Content-Length in the answer", true));
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), szInfo = %s, total size = %I64d",
               strInfo.c_str(), static_cast<long long>(i64Size));
    d.m_pTaskInfo->SetFileSize(i64Size);
    d.m_pTaskInfo->SetSupportPartial(false);
    ReadValidators(d);
    return Success();
}

// The bound counts every redirect of both tries of one probe.
PassResult MultiBlockDownloader::ProbeSteps::ReadLocation(MultiBlockDownloader& d, uint32_t dwStatus) {
    if (d.m_nProbeRedirects >= MBD_MAX_REDIRECTS) {
        TAVRE_LOGW(kSource, kGetInfo, L"[ERROR]GetInfo, more than %d redirects", MBD_MAX_REDIRECTS);
        return Failure(StatusFailureText(dwStatus), LocalCause(L"more than 10 redirects", true));
    }
    std::wstring strInfo;
    if (!QueryHeader(d.m_hRequest.load(), "Location", kMaxUrlChars, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_LOCATION", L"redirect without a usable Location");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_LOCATION), szInfo = %ls, dwInfoSize = %d",
               MaskUrlPassword(strInfo).c_str(), static_cast<int>(SizeInBytes(strInfo)));
    PassResult r;
    r.strLocation = RedirectTarget(d.UrlComponents(), strInfo);
    if (r.strLocation.size() > kMaxUrlChars) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_LOCATION", L"redirect without a usable Location");
    }
    // Only http and https can be fetched; another scheme is no place to go.
    if (!IsHttpUrl(r.strLocation)) return Failure(L"", L"redirect to an unusable URL");
    // Back to a URL this probe has been at: following it again can only go round.
    const auto& seen = d.m_vecProbeTargets;
    if (std::find(seen.begin(), seen.end(), r.strLocation) != seen.end()) {
        TAVRE_LOGA(kSource, kGetInfo, "[ERROR]GetInfo, redirect loop");
        return Failure(StatusFailureText(dwStatus), LocalCause(L"redirect loop", true));
    }
    d.m_vecProbeTargets.push_back(r.strLocation);
    ++d.m_nProbeRedirects;
    r.eOutcome = Outcome::Redirected;
    return r;
}

// One request on the current connection, up to the answer's headers.
PassResult MultiBlockDownloader::ProbeSteps::ProbeOnce(MultiBlockDownloader& d, bool bTryPartial) {
    const uint32_t dwFlags = IsHttps(d.UrlComponents().strScheme) ? kFlagsHttps : kFlagsHttp;
    const std::wstring strObjectName = d.UrlComponents().strUrlPath + d.UrlComponents().strExtraInfo;
    TAVRE_LOGA(kSource, kGetInfo, "MBDownloadPart::GetInfo -- OpenRequestFlags = 0x%08X", dwFlags);

    if (strObjectName.size() > kMaxUrlChars) return Failure(L"failed at HttpOpenRequest", L"URL too long");
    // A server that takes the request and never answers is asked again on a new
    // connection, each time waiting twice as long, up to the usual receive time-out.
    uint32_t dwHeadMs = d.Settings().holdUp.dwProbeHeadMs;
    for (;;) {
        PassResult r = SendOnce(d, bTryPartial, dwFlags, strObjectName, dwHeadMs);
        if (r.eOutcome != Outcome::Retry) return r;
        TAVRE_LOGA(kSource, kGetInfo, "[TAVRE]No response head within %u ms, asking again", dwHeadMs);
        dwHeadMs *= 2;
    }
}

PassResult MultiBlockDownloader::ProbeSteps::SendOnce(MultiBlockDownloader& d, bool bTryPartial, uint32_t dwFlags,
                                                      const std::wstring& strObjectName, uint32_t dwHeadMs) {
    CloseInternetHandle(d.m_hRequest);
    const HINTERNET hRequest = Platform::HttpOpen(d.ConnectHandle(), L"GET", strObjectName, dwFlags);
    d.m_hRequest.store(hRequest);
    // Looked at after the store: a stop that came earlier could not close this request.
    if (d.ProbeStopped()) {
        CloseInternetHandle(d.m_hRequest);
        return Failure(L"", FailureCause());
    }
    if (hRequest == nullptr) return Failure(L"failed at HttpOpenRequest", L"request not opened");
    TAVRE_LOGW(kSource, kGetInfo, L"HttpOpenRequestW(lpszVerb  = %s), m_hRequest = %.8X", L"GET", HandleText(hRequest));
    TAVRE_LOGW(kSource, kGetInfo, L"target url = %s", strObjectName.c_str());

    const std::wstring strRange = L"RANGE: bytes=0-" + std::to_wstring(d.ProbeRangeEnd());
    if (bTryPartial && !Platform::HttpAddHeaders(hRequest, strRange, Platform::INET_ADDREQ_FLAG_ADD)) {
        return Failure(L"failed at HttpAddRequestHeaders", L"request header not added");
    }
    if (dwHeadMs != 0 && dwHeadMs < kProbeHeadMaxMs) {
        Platform::InetSetOption(hRequest, Platform::INET_OPTION_RECEIVE_TIMEOUT, dwHeadMs);
    }
    if (!Platform::HttpSend(hRequest)) {
        const Platform::InetErrorInfo error = Platform::InternetGetLastError();
        if (dwHeadMs != 0 && dwHeadMs < kProbeHeadMaxMs && error.eError == Platform::InetError::TimedOut &&
            !d.ProbeStopped()) {
            PassResult r;
            r.eOutcome = Outcome::Retry;
            return r;
        }
        return Failure(L"failed at HttpSendRequestExW", TransportCause(error));
    }
    if (!Platform::HttpEnd(hRequest)) return Failure(L"failed at HttpEndRequestW", LastTransportCause());
    std::wstring strVersion;
    if (Platform::HttpQueryVersion(hRequest, &strVersion)) d.m_pTaskInfo->SetHttpVersion(strVersion);

    uint32_t dwInfo = 0;
    if (!Platform::HttpQueryStatusCode(hRequest, &dwInfo)) return Failure(L"failed at HttpQueryInfo", L"no status in the answer");
    TAVRE_LOGA(kSource, kGetInfo, "dwInfo = %u", dwInfo);

    if (IsRedirect(dwInfo)) return ReadLocation(d, dwInfo);
    if (dwInfo == 206 && bTryPartial) return WithServerDigest(d, dwInfo, ReadContentRange(d));
    if (dwInfo == 200 || dwInfo == 206) return WithServerDigest(d, dwInfo, ReadContentLength(d, dwInfo));
    std::wstring strReason;
    Platform::HttpQueryStatusText(hRequest, &strReason);
    return Failure(StatusFailureText(dwInfo), HttpStatusCause(dwInfo, strReason));
}

PassResult MultiBlockDownloader::ProbeSteps::ProbeFollowingRedirects(MultiBlockDownloader& d, bool bTryPartial) {
    for (;;) {
        PassResult r = ProbeOnce(d, bTryPartial);
        if (r.eOutcome != Outcome::Redirected) return r;
        CloseInternetHandle(d.m_hRequest);
        // The check records its own cause (malformed URL, no network, name not resolved).
        if (FAILED(d.CheckServerReachability(r.strLocation.c_str()))) return Failure(L"", FailureCause());
        if (FAILED(d.CreateConnection(r.strLocation.c_str()))) return Failure(L"", L"could not connect");
    }
}

namespace {

// The last element of the URL path, when it is a usable file name: escapes decoded.
std::wstring FileNameFromPath(const std::wstring& strPath) {
    const size_t nSlash = strPath.rfind(L'/');
    if (nSlash == std::wstring::npos || strPath.size() - nSlash - 1 < 2) return L"Unknown";
    return SafeFileName(PercentDecodeUtf8(strPath.substr(nSlash + 1)));
}

}  // namespace

// The name the server gives in Content-Disposition, or empty.
std::wstring MultiBlockDownloader::ProbeSteps::FileNameFromAnswer(MultiBlockDownloader& d) {
    std::wstring strValue;
    if (!QueryHeader(d.m_hRequest.load(), "Content-Disposition", kMaxUrlChars, &strValue)) return std::wstring();
    const std::wstring strName = ContentDispositionFileName(strValue);
    return strName.empty() ? strName : SafeFileName(strName);
}

// A name the host did not give comes from where the probe ended; a failed probe names
// the file from the URL it started on, never from a URL inside a chain it gave up on,
// and a later successful probe replaces that name.
void MultiBlockDownloader::ProbeSteps::DeriveFileName(MultiBlockDownloader& d, bool bSucceeded) {
    if (!d.m_pTaskInfo->GetFileName().empty() && !d.m_bNameFromProbe) return;
    std::wstring strName = bSucceeded ? FileNameFromAnswer(d) : std::wstring();
    if (strName.empty()) strName = FileNameFromPath(bSucceeded ? d.UrlComponents().strUrlPath : d.m_strProbeOriginPath);
    if (!bSucceeded && !d.m_pTaskInfo->GetFileName().empty()) return;
    if (d.m_bWindowsNames) strName = WindowsFileName(strName);
    d.m_pTaskInfo->SetFileName(strName);
    d.m_bNameFromProbe = true;
}

HRESULT MultiBlockDownloader::GetInfo(bool bTryPartial, wchar_t* szError) {
    TAVRE_LOGA(kSource, kGetInfo, "MultiBlockDownloader::GetInfo, bTryPartial = %d", bTryPartial ? 1 : 0);
    m_pTaskInfo->SetFileSize(0);
    m_pTaskInfo->SetSupportPartial(false);
    m_pTaskInfo->SetSizeUnknown(false);
    m_pTaskInfo->SetValidators(L"", L"");
    m_i64ExistingBytes = 0;
    DropFirstRequest();
    m_i64FirstRequestEnd = -1;
    // The first try of a probe starts the count of redirects and marks where it began.
    if (bTryPartial) {
        m_nProbeRedirects = 0;
        // Where it starts, in the form the redirect targets take.
        m_vecProbeTargets.assign(1, RedirectTarget(UrlComponents(), UrlComponents().strUrlPath + UrlComponents().strExtraInfo));
        m_strProbeOriginPath = UrlComponents().strUrlPath;
    }

    const PassResult r = ProbeSteps::ProbeFollowingRedirects(*this, bTryPartial);
    // A stopped probe's failure says nothing about the server.
    if (r.eOutcome == Outcome::Failed && !r.cause.strText.empty() && !ProbeStopped()) {
        m_pTaskInfo->RecordFailure(r.cause);
        TAVRE_LOGW(kSource, kGetInfo, L"[ERROR]GetInfo, cause: %ls", r.cause.strText.c_str());
    }

    TAVRE_LOGA(kSource, kGetInfo,
               m_pTaskInfo->GetSupportPartial() ? "Support Partial: true" : "Support Partial: false");
    ProbeSteps::DeriveFileName(*this, r.eOutcome == Outcome::Succeeded);
    if (r.eOutcome == Outcome::Succeeded) KeepFirstRequest();
    CloseInternetHandle(m_hRequest);

    if (r.eOutcome == Outcome::Succeeded) return S_OK;
    if (szError != nullptr && !r.strError.empty()) {
        std::swprintf(szError, MBD_ERROR_TEXT_CHARS, L"%ls", r.strError.c_str());
    }
    return E_FAIL;
}
