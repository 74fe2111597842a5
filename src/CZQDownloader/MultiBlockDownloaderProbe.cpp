// The probe: one GET (optionally for two bytes) that learns the file's size and whether
// the server serves ranges, following 302 redirects itself. No body is read.
#include "MultiBlockDownloader.h"

#include "HttpFields.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t* const kGetInfo = L"MultiBlockDownloader::GetInfo";

constexpr uint32_t kFlagsHttp = Platform::INTERNET_FLAG_EXISTING_CONNECT | Platform::INTERNET_FLAG_NO_CACHE_WRITE |
                                Platform::INTERNET_FLAG_NO_AUTO_REDIRECT | Platform::INTERNET_FLAG_NO_COOKIES;
constexpr uint32_t kFlagsHttps = kFlagsHttp | Platform::INTERNET_FLAG_SECURE;
static_assert(kFlagsHttp == 0x24280000 && kFlagsHttps == 0x24A80000, "probe request flags");

// URL-derived texts (Location, object name, the redirect target) may be as long as a URL.
constexpr size_t kMaxUrlChars = Platform::INTERNET_MAX_URL_LENGTH - 1;

unsigned HandleText(HINTERNET h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

unsigned SizeInBytes(const std::wstring& str) { return static_cast<unsigned>(str.size() * sizeof(wchar_t)); }

bool IsHttps(const std::wstring& strScheme) {
    static const wchar_t kHttps[] = L"https";
    if (strScheme.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        if (std::towlower(strScheme[i]) != static_cast<wint_t>(kHttps[i])) return false;
    }
    return true;
}

enum class Outcome { Succeeded, Redirected, Failed };

struct PassResult {
    Outcome eOutcome = Outcome::Failed;
    std::wstring strError;     // failure text; empty when the failure carries none
    std::wstring strLocation;  // the redirect target
};

PassResult Failure(std::wstring strError) {
    PassResult r;
    r.strError = std::move(strError);
    return r;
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

PassResult ReadContentRange(MultiBlockDownloader& d) {
    std::wstring strInfo;
    if (!QueryHeader(d.m_hRequest.load(), "Content-Range", MBD_HEADER_MAX_CHARS, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_RANGE), szInfo = %ls, dwInfoSize = %u",
               strInfo.c_str(), SizeInBytes(strInfo));
    // Without "/" the value carries no total: as good as no header.
    const size_t nSlash = strInfo.find(L'/');
    if (nSlash == std::wstring::npos) return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_RANGE");
    d.m_pTaskInfo->FileSize = WtoI64(strInfo.substr(nSlash + 1));
    d.m_pTaskInfo->SupportPartial = true;
    return Success();
}

PassResult ReadContentLength(MultiBlockDownloader& d) {
    std::wstring strInfo;
    if (!QueryHeader(d.m_hRequest.load(), "Content-Length", MBD_HEADER_MAX_CHARS, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), dwInfoSize = %u", SizeInBytes(strInfo));
    const int64_t i64Size = WtoI64(strInfo);
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH), szInfo = %s, total size = %I64d",
               strInfo.c_str(), static_cast<long long>(i64Size));
    d.m_pTaskInfo->FileSize = i64Size;
    d.m_pTaskInfo->SupportPartial = false;
    return Success();
}

PassResult ReadLocation(MultiBlockDownloader& d, int nRedirectsFollowed) {
    if (nRedirectsFollowed >= MBD_MAX_REDIRECTS) {
        TAVRE_LOGW(kSource, kGetInfo, L"[ERROR]GetInfo, more than %d redirects", MBD_MAX_REDIRECTS);
        return Failure(StatusFailureText(302));
    }
    std::wstring strInfo;
    if (!QueryHeader(d.m_hRequest.load(), "Location", kMaxUrlChars, &strInfo)) {
        return Failure(L"failed at HttpQueryInfo HTTP_QUERY_LOCATION");
    }
    TAVRE_LOGW(kSource, kGetInfo, L"HttpQueryInfoW(HTTP_QUERY_LOCATION), szInfo = %ls, dwInfoSize = %d",
               strInfo.c_str(), static_cast<int>(SizeInBytes(strInfo)));
    PassResult r;
    r.strLocation = RedirectTarget(d.m_urlComponents, strInfo);
    if (r.strLocation.size() > kMaxUrlChars) return Failure(L"failed at HttpQueryInfo HTTP_QUERY_LOCATION");
    r.eOutcome = Outcome::Redirected;
    return r;
}

// One request on the current connection, up to the answer's headers.
PassResult ProbeOnce(MultiBlockDownloader& d, bool bTryPartial, int nRedirectsFollowed) {
    const uint32_t dwFlags = IsHttps(d.m_urlComponents.strScheme) ? kFlagsHttps : kFlagsHttp;
    const std::wstring strObjectName = d.m_urlComponents.strUrlPath + d.m_urlComponents.strExtraInfo;
    TAVRE_LOGA(kSource, kGetInfo, "MBDownloadPart::GetInfo -- OpenRequestFlags = 0x%08X", dwFlags);

    if (strObjectName.size() > kMaxUrlChars) return Failure(L"failed at HttpOpenRequest");
    CloseInternetHandle(d.m_hRequest);
    d.m_hRequest.store(Platform::HttpOpenRequest(d.m_hConnect, L"GET", strObjectName, dwFlags));
    const HINTERNET hRequest = d.m_hRequest.load();
    if (hRequest == nullptr) return Failure(L"failed at HttpOpenRequest");
    TAVRE_LOGW(kSource, kGetInfo, L"HttpOpenRequestW(lpszVerb  = %s), m_hRequest = %.8X", L"GET", HandleText(hRequest));
    TAVRE_LOGW(kSource, kGetInfo, L"target url = %s", strObjectName.c_str());

    if (bTryPartial && !Platform::HttpAddRequestHeaders(hRequest, L"RANGE: bytes=0-1", Platform::HTTP_ADDREQ_FLAG_ADD)) {
        return Failure(L"failed at HttpAddRequestHeaders");
    }
    if (!Platform::HttpSendRequest(hRequest)) return Failure(L"failed at HttpSendRequestExW");
    if (!Platform::HttpEndRequest(hRequest)) return Failure(L"failed at HttpEndRequestW");

    uint32_t dwInfo = 0;
    if (!Platform::HttpQueryStatusCode(hRequest, &dwInfo)) return Failure(L"failed at HttpQueryInfo");
    TAVRE_LOGA(kSource, kGetInfo, "dwInfo = %u", dwInfo);

    if (dwInfo == 302) return ReadLocation(d, nRedirectsFollowed);
    if (dwInfo == 206 && bTryPartial) return ReadContentRange(d);
    if (dwInfo == 200 || dwInfo == 206) return ReadContentLength(d);
    return Failure(StatusFailureText(dwInfo));
}

PassResult ProbeFollowingRedirects(MultiBlockDownloader& d, bool bTryPartial) {
    for (int nRedirects = 0;; ++nRedirects) {
        PassResult r = ProbeOnce(d, bTryPartial, nRedirects);
        if (r.eOutcome != Outcome::Redirected) return r;
        CloseInternetHandle(d.m_hRequest);
        if (FAILED(d.CheckServerReachability(r.strLocation.c_str())) ||
            FAILED(d.CreateConnection(r.strLocation.c_str()))) {
            return Failure(L"");
        }
    }
}

// Control characters (C0, DEL, C1) have no place in a file name.
bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The last element of the URL path, when it is a usable file name.
std::wstring FileNameFromPath(const std::wstring& strPath) {
    const size_t nSlash = strPath.rfind(L'/');
    if (nSlash == std::wstring::npos || strPath.size() - nSlash - 1 < 2) return L"Unknown";
    std::wstring strName = strPath.substr(nSlash + 1);
    const bool bUnsafe = std::any_of(strName.begin(), strName.end(),
                                     [](wchar_t c) { return c == L'/' || c == L'\\' || IsControl(c); });
    if (bUnsafe || strName == L"." || strName == L"..") return L"Unknown";
    return strName;
}

}  // namespace

HRESULT MultiBlockDownloader::GetInfo(bool bTryPartial, wchar_t* szError) {
    TAVRE_LOGA(kSource, kGetInfo, "MultiBlockDownloader::GetInfo, bTryPartial = %d", bTryPartial ? 1 : 0);
    m_pTaskInfo->FileSize = 0;
    m_pTaskInfo->SupportPartial = false;
    m_i64ExistingBytes = 0;

    const PassResult r = ProbeFollowingRedirects(*this, bTryPartial);

    TAVRE_LOGA(kSource, kGetInfo, m_pTaskInfo->SupportPartial ? "Support Partial: true" : "Support Partial: false");
    CloseInternetHandle(m_hRequest);

    if (m_pTaskInfo->GetFileName().empty()) m_pTaskInfo->SetFileName(FileNameFromPath(m_urlComponents.strUrlPath));

    if (r.eOutcome == Outcome::Succeeded) return S_OK;
    if (szError != nullptr && !r.strError.empty()) {
        std::swprintf(szError, MBD_ERROR_TEXT_CHARS, L"%ls", r.strError.c_str());
    }
    return E_FAIL;
}
