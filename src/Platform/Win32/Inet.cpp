// The HTTP client over WinINet, in asynchronous mode: a synchronous read blocked on a
// request does not always end when another thread closes the handle, while a pending
// asynchronous one is cancelled at once. Every call still blocks its caller; the layer
// waits for WinINet's completion itself, bounded by the time-outs.
//
// Redirects are followed here, not by WinINet (so the bound, the schemes allowed and the
// credentials sent are the layer's), and Basic credentials go out with the first request
// instead of after a 401.
#include "Platform/Inet.h"

#include "Platform/InetCommon.h"
#include "Platform/InetText.h"
#include "Platform/Services.h"
#include "Platform/Utf8.h"
#include "InetCauses.h"
#include "WinProxy.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

namespace {

using namespace inet;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// WinINet's per-server limits at the least: the layer's slots are the cap that counts.
constexpr uint32_t kMinWinInetConns = 16;

// ---------------------------------------------------------------- failure causes

InetErrorInfo MakeError(InetError e, const char* pszText) { return InetErrorInfo{e, Utf8ToUtf16(pszText)}; }

InetErrorInfo DescribeWinInetFailure(DWORD dwError) {
    switch (dwError) {
        case ERROR_INTERNET_NAME_NOT_RESOLVED: return MakeError(InetError::NameNotResolved, "name not resolved");
        case ERROR_INTERNET_CANNOT_CONNECT: return MakeError(InetError::ConnectFailed, "could not connect");
        // Wine passes some socket errors on as they are.
        case ERROR_INTERNET_TIMEOUT:
        case WSAETIMEDOUT: return MakeError(InetError::TimedOut, "timed out");
        case ERROR_INTERNET_CONNECTION_RESET:
        case WSAECONNRESET: return MakeError(InetError::ConnectionReset, "connection reset");
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case WSAECONNABORTED: return MakeError(InetError::ConnectionLost, "connection lost");
        case ERROR_HTTP_INVALID_SERVER_RESPONSE: return MakeError(InetError::NotHttp, "not an HTTP response");
        case ERROR_HTTP_INVALID_HEADER:
        case ERROR_HTTP_HEADER_NOT_FOUND: return MakeError(InetError::MalformedResponse, "malformed response");
        case ERROR_INTERNET_OPERATION_CANCELLED: return MakeError(InetError::Closed, "cancelled");
        case ERROR_INTERNET_INVALID_URL:
        case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return MakeError(InetError::MalformedUrl, "malformed URL");
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return MakeError(InetError::TlsExpired, "TLS: certificate has expired");
        case ERROR_INTERNET_SEC_CERT_CN_INVALID: return MakeError(InetError::TlsHostMismatch, "TLS: host name mismatch");
        case ERROR_INTERNET_INVALID_CA: return MakeError(InetError::TlsUnknownIssuer, "TLS: unknown issuer");
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_INVALID_CERT:
        case ERROR_INTERNET_SEC_CERT_REVOKED:
            return MakeError(InetError::TlsVerifyFailed, "TLS: certificate verification failed");
        case ERROR_INTERNET_SEC_CERT_NO_REV:
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
            return MakeError(InetError::TlsVerifyFailed, "TLS: certificate revocation could not be checked");
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return MakeError(InetError::TlsFailed, "TLS: handshake failed");
        default: {
            const std::string strText = "WinINet error " + std::to_string(dwError);
            return MakeError(InetError::Other, strText.c_str());
        }
    }
}

// ---------------------------------------------------------------- small helpers

std::string Base64(const std::string& strIn) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    for (size_t i = 0; i < strIn.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(strIn[i])) << 16;
        if (i + 1 < strIn.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(strIn[i + 1])) << 8;
        if (i + 2 < strIn.size()) n |= static_cast<uint8_t>(strIn[i + 2]);
        strOut += kAlphabet[(n >> 18) & 63];
        strOut += kAlphabet[(n >> 12) & 63];
        strOut += i + 1 < strIn.size() ? kAlphabet[(n >> 6) & 63] : '=';
        strOut += i + 2 < strIn.size() ? kAlphabet[n & 63] : '=';
    }
    return strOut;
}

bool EqualNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// WinINet widens the head's bytes through the ANSI code page. Each line's bytes, taken back,
// read as UTF-8 when they are valid UTF-8 (as the libcurl client reads them), else as
// ISO-8859-1; a line the code page cannot give back stays as WinINet read it.
std::string HeadLineAsUtf8(const std::wstring& strLine) {
    if (strLine.empty()) return std::string();
    BOOL bLost = FALSE;
    const int cch = static_cast<int>(strLine.size());
    const int cb = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, strLine.data(), cch, nullptr, 0, nullptr, &bLost);
    std::string strBytes(static_cast<size_t>(cb > 0 ? cb : 0), '\0');
    if (cb <= 0 || !WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, strLine.data(), cch, &strBytes[0], cb, nullptr, &bLost) ||
        bLost)
        return Utf16ToUtf8(strLine);
    if (Utf16ToUtf8(Utf8ToUtf16(strBytes)) == strBytes) return strBytes;
    std::wstring strLatin1;
    for (char b : strBytes) strLatin1 += static_cast<wchar_t>(static_cast<unsigned char>(b));
    return Utf16ToUtf8(strLatin1);
}

std::string HeadBytesAsUtf8(const std::wstring& strHead) {
    std::string strOut;
    for (size_t nPos = 0; nPos < strHead.size();) {
        size_t nEnd = strHead.find(L"\r\n", nPos);
        if (nEnd == std::wstring::npos) nEnd = strHead.size();
        strOut += HeadLineAsUtf8(strHead.substr(nPos, nEnd - nPos));
        if (nEnd < strHead.size()) strOut += "\r\n";
        nPos = nEnd + 2;
    }
    return strOut;
}

// What is left of a wait until the deadline, at least 1 ms.
uint32_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 1 ? static_cast<uint32_t>(left.count()) : 1;
}

bool IsRedirect(uint32_t dwStatus) {
    return dwStatus == 301 || dwStatus == 302 || dwStatus == 303 || dwStatus == 307 || dwStatus == 308;
}

// Where a request goes: the parts a WinINet connection and request are opened with.
struct Target {
    bool bSecure = false;
    std::wstring strHost;
    uint16_t nPort = 0;
    std::wstring strObject;  // path and query, as sent

    std::wstring Origin() const {
        std::wstring s = bSecure ? L"https://" : L"http://";
        const bool bIPv6 = strHost.find(L':') != std::wstring::npos;
        s += bIPv6 ? L"[" + strHost + L"]" : strHost;
        return s + L":" + std::to_wstring(nPort);
    }
};

// The target a Location value names, relative to the current one; false for a scheme
// other than http and https or a value that is no URL.
bool ResolveLocation(const Target& from, const std::wstring& strLocation, Target* pTo) {
    std::wstring strUrl;
    if (strLocation.compare(0, 2, L"//") == 0) {
        strUrl = (from.bSecure ? L"https:" : L"http:") + strLocation;
    } else if (strLocation.find(L"://") != std::wstring::npos) {
        strUrl = strLocation;
    } else if (!strLocation.empty() && strLocation[0] == L'/') {
        strUrl = from.Origin() + strLocation;
    } else {
        std::wstring strPath = from.strObject.substr(0, from.strObject.find_first_of(L"?#"));
        strPath = strPath.substr(0, strPath.rfind(L'/') + 1);
        if (strPath.empty()) strPath = L"/";
        strUrl = from.Origin() + strPath + strLocation;
    }
    UrlComponents c;
    if (!InetCrackUrl(strUrl, &c)) return false;
    std::wstring strScheme = c.strScheme;
    std::transform(strScheme.begin(), strScheme.end(), strScheme.begin(), ::towlower);
    if (strScheme != L"http" && strScheme != L"https") return false;
    pTo->bSecure = strScheme == L"https";
    pTo->strHost = c.strHostName;
    pTo->nPort = c.nPort ? c.nPort : (pTo->bSecure ? 443 : 80);
    const std::wstring strExtra = c.strExtraInfo.substr(0, c.strExtraInfo.find(L'#'));
    pTo->strObject = (c.strUrlPath.empty() ? std::wstring(L"/") : c.strUrlPath) + strExtra;
    return true;
}

// ---------------------------------------------------------------- one WinINet request

// The state one WinINet request handle shares with the status callback. The callback's
// context holds a reference that goes when WinINet says the handle is closing, so the
// read buffer stays valid for a cancelled read that WinINet is still completing.
struct Wire {
    ::HINTERNET h = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool bPending = false;
    bool bDone = false;
    bool bOk = false;
    DWORD dwError = 0;
    bool bAbandoned = false;
    std::vector<char> buffer;
    DWORD cbRead = 0;
    DWORD cbAvailable = 0;  // WinINet may write both after a wait for them has given up
    // cbRead as the completion found it. Wine's InternetReadFile zeroes the count when it
    // returns ERROR_IO_PENDING, also after a read that already completed on another
    // thread: the count read later is 0 while the bytes are in the buffer.
    DWORD cbCompleted = 0;

    void Begin() {
        std::lock_guard<std::mutex> lock(m);
        bPending = true;
        bDone = false;
        bOk = false;
        dwError = 0;
    }
    void Complete(bool bResult, DWORD dwErr) {
        {
            std::lock_guard<std::mutex> lock(m);
            cbCompleted = cbRead;
            bDone = true;
            bOk = bResult;
            dwError = dwErr;
        }
        cv.notify_all();
    }
    void Abandon() {
        {
            std::lock_guard<std::mutex> lock(m);
            bAbandoned = true;
        }
        cv.notify_all();
    }
    enum class Outcome { Done, TimedOut, Abandoned };
    // Waits for the pending operation; *pbOk and *pdwError tell its result when Done.
    Outcome Wait(uint32_t dwTimeoutMs, bool* pbOk, DWORD* pdwError) {
        std::unique_lock<std::mutex> lock(m);
        const bool bEnded = cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [this] { return bDone || bAbandoned; });
        if (bAbandoned) return Outcome::Abandoned;
        if (!bEnded) return Outcome::TimedOut;
        bPending = false;
        *pbOk = bOk;
        *pdwError = dwError;
        return Outcome::Done;
    }
};

void CALLBACK OnStatus(::HINTERNET, DWORD_PTR dwContext, DWORD dwStatus, LPVOID pvInfo, DWORD) {
    if (dwContext == 0) return;
    auto* pHolder = reinterpret_cast<std::shared_ptr<Wire>*>(dwContext);
    switch (dwStatus) {
        case INTERNET_STATUS_CONNECTED_TO_SERVER: CountConnectionOpened(); break;
        case INTERNET_STATUS_REQUEST_COMPLETE: {
            const auto* pResult = static_cast<const INTERNET_ASYNC_RESULT*>(pvInfo);
            (*pHolder)->Complete(pResult->dwResult != 0, pResult->dwError);
            break;
        }
        case INTERNET_STATUS_HANDLE_CLOSING: delete pHolder; break;
        default: break;
    }
}

// ---------------------------------------------------------------- handle objects

// WinINet closes the children of a handle with it; the layer promises that requests
// outlive their connection's handle, so each WinINet handle goes with its last user.
struct InternetHandle {
    explicit InternetHandle(::HINTERNET hHandle) : h(hHandle) {}
    ~InternetHandle() {
        if (h) ::InternetCloseHandle(h);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ::HINTERNET h;
};

struct Session : Object {
    Session() : Object(Kind::Session) {}
    std::shared_ptr<InternetHandle> pInternet;
    std::atomic<uint32_t> nWinInetConns{0};  // WinINet's own per-server limits, as set
    std::atomic<uint32_t> nRequestsWithSlot{0};  // of every server

    // WinINet queues requests beyond its own per-server limit (2 by default, fewer through
    // a proxy) on top of the layer's slots: it is kept at least at the layer's limit.
    void RaiseWinInetLimits(uint32_t nConns) {
        uint32_t nSet = nWinInetConns.load();
        while (nConns > nSet && !nWinInetConns.compare_exchange_weak(nSet, nConns)) {
        }
        if (nConns <= nSet) return;
        for (DWORD dwOption : {DWORD{INTERNET_OPTION_MAX_CONNS_PER_SERVER}, DWORD{INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER},
                               DWORD{INTERNET_OPTION_MAX_CONNS_PER_PROXY}}) {
            DWORD dw = nConns;
            // Older systems take the limits process-wide only.
            if (!InternetSetOptionW(pInternet->h, dwOption, &dw, sizeof(dw)))
                InternetSetOptionW(nullptr, dwOption, &dw, sizeof(dw));
        }
    }
    std::wstring strAgent;

    struct Settings {
        bool bVerifyTls = true;
        std::vector<std::string> extraHeaders;
        std::vector<std::string> credentialHeaders;
        std::string strProxy;  // for its credentials; the session handle has the proxy itself
    };
    Settings GetSettings() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settings;
    }
    void SetSettings(Settings settings) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = std::move(settings);
    }

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
};

struct Connection : ConnectionBase {
    std::shared_ptr<Session> pSession;
    std::wstring strHost;
    uint16_t nPort = 0;
    std::string strUser, strPassword;
};

class Request : public RequestBase {
public:
    explicit Request(std::shared_ptr<Connection> pConnection)
        : m_pConnection(std::move(pConnection)) {
        const ProcessOptions& o = Options();
        m_connectMs = o.connectMs.load();
        m_sendMs = o.sendMs.load();
        m_receiveMs = o.receiveMs.load();
    }
    ~Request() override {
        Abort();
        ReleaseSlot();
    }

    std::wstring strVerb;
    std::wstring strObject;
    uint32_t dwFlags = 0;

    bool AddHeaders(const std::wstring& strHeaders) override;
    bool Send() override;
    bool HeadIn() override { return m_bHeadIn.load(); }
    bool StatusCode(uint32_t* pdwStatus) override;
    bool StatusText(std::wstring* pstrReason) override;
    // WinINet does not say which protocol a response came in.
    bool Version(std::wstring*) override { return false; }
    bool Header(const char* pszName, std::wstring* pstrValue) override;
    bool Read(void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) override;
    bool SetTimeout(uint32_t dwOption, uint32_t dwValue) override;
    InetErrorInfo LastError() const override {
        std::lock_guard<std::mutex> lock(m_csState);
        return m_lastError;
    }
    void OnClose() override {
        m_bClosed = true;
        Slots().Wake();
        Abort();
    }

private:
    bool Fail(const InetErrorInfo& error) {
        std::lock_guard<std::mutex> lock(m_csState);
        m_lastError = error;
        m_bFailed = true;
        return false;
    }
    bool FailWinInet(DWORD dwError) {
        return Fail(m_bClosed ? MakeError(InetError::Closed, "cancelled") : DescribeWinInetFailure(dwError));
    }
    bool SendOnce(const Target& target, bool bSendCredentials);
    bool FailSend(const Target& target, const Wire& wire, DWORD dwError);
    DWORD SendOn(Wire& wire, const std::wstring& strHeaders);
    bool WaitForData(const std::shared_ptr<Wire>& pWire, Clock::time_point deadline, bool* pbEnd);
    bool OpenWire(const Target& target);
    bool ReadHead();
    std::wstring RequestHeaders(bool bSendCredentials) const;
    bool WaitPending(const std::shared_ptr<Wire>& pWire, uint32_t dwTimeoutMs);
    void Abort();
    void ReleaseSlot() {
        if (!m_bSlot.exchange(false)) return;
        Slots().Release(m_strSlotKey);
        m_pConnection->pSession->nRequestsWithSlot.fetch_sub(1);
    }
    std::shared_ptr<Wire> CurrentWire() const {
        std::lock_guard<std::mutex> lock(m_csState);
        return m_pWire;
    }

    std::shared_ptr<Connection> m_pConnection;
    std::atomic<bool> m_bClosed{false};
    std::atomic<bool> m_bHeadIn{false};
    std::atomic<bool> m_bSending{false};
    std::atomic<bool> m_bFailed{false};  // a failed request stays failed
    std::atomic<bool> m_bSlot{false};
    std::string m_strSlotKey;
    uint32_t m_connectMs, m_sendMs, m_receiveMs;
    std::vector<std::string> m_headers;  // the caller's lines

    mutable std::mutex m_csState;  // never held while waiting
    InetErrorInfo m_lastError;
    std::shared_ptr<Wire> m_pWire;
    std::unique_ptr<InternetHandle> m_pConnect;  // the WinINet connection m_pWire is opened on
    std::string m_strHostHeader;  // set for an IPv6 literal only
    uint32_t m_dwStatus = 0;
    std::string m_strReason;
    std::vector<std::pair<std::string, std::string>> m_head;
};

bool Request::AddHeaders(const std::wstring& strHeaders) {
    if (m_bSending || m_bHeadIn) return false;  // only before the request goes out
    std::vector<std::string> lines;
    if (!ParseHeaderLines(Utf16ToUtf8(strHeaders), &lines) || lines.empty()) return false;
    m_headers.insert(m_headers.end(), lines.begin(), lines.end());
    return true;
}

std::wstring Request::RequestHeaders(bool bSendCredentials) const {
    const Session::Settings settings = m_pConnection->pSession->GetSettings();
    std::vector<std::string> lines =
        bSendCredentials ? settings.extraHeaders : WithoutHeaders(settings.extraHeaders, settings.credentialHeaders);
    // Bodies as stored: byte ranges and lengths then count the file's own bytes.
    lines.push_back("Accept-Encoding: identity");
    if (dwFlags & INET_FLAG_RELOAD) {
        lines.push_back("Cache-Control: no-cache");
        lines.push_back("Pragma: no-cache");
    }
    // WinINet writes an IPv6 literal into Host without its brackets; the request names
    // the server as the URL does.
    if (m_strHostHeader.size()) lines.push_back("Host: " + m_strHostHeader);
    if (bSendCredentials && !m_pConnection->strUser.empty()) {
        lines.push_back("Authorization: Basic " + Base64(m_pConnection->strUser + ":" + m_pConnection->strPassword));
    }
    lines.insert(lines.end(), m_headers.begin(), m_headers.end());
    std::string strAll;
    for (const std::string& line : lines) strAll += line + "\r\n";
    return Utf8ToUtf16(strAll);
}

// A new WinINet request for the target, on the caller's connection or, after a
// redirect to another server, on one of its own.
bool Request::OpenWire(const Target& target) {
    // A WinINet connection handle of the request's own: handles are cheap, WinINet pools
    // the TCP connections per server, and a redirect to another server needs one anyway.
    ::HINTERNET hConnect = InternetConnectW(m_pConnection->pSession->pInternet->h, target.strHost.c_str(), target.nPort,
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!hConnect) return FailWinInet(GetLastError());
    auto pOwnConnect = std::make_unique<InternetHandle>(hConnect);
    auto pWire = std::make_shared<Wire>();
    auto* pHolder = new std::shared_ptr<Wire>(pWire);
    DWORD dwOpenFlags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI | INTERNET_FLAG_KEEP_CONNECTION |
                        INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTH;
    if (dwFlags & INET_FLAG_RELOAD) dwOpenFlags |= INTERNET_FLAG_RELOAD;
    if (dwFlags & INET_FLAG_EXISTING_CONNECT) dwOpenFlags |= INTERNET_FLAG_EXISTING_CONNECT;
    if (target.bSecure) dwOpenFlags |= INTERNET_FLAG_SECURE;
    const std::wstring strTarget = Utf8ToUtf16(EscapeTarget(Utf16ToUtf8(target.strObject)));
    ::HINTERNET hRequest = nullptr;
    hRequest = HttpOpenRequestW(hConnect, strVerb.c_str(), strTarget.c_str(), L"HTTP/1.1", nullptr, nullptr,
                                dwOpenFlags, reinterpret_cast<DWORD_PTR>(pHolder));
    if (!hRequest) {
        const DWORD dwError = GetLastError();
        delete pHolder;
        return FailWinInet(dwError);
    }
    pWire->h = hRequest;
    ApplyRequestProxyCredentials(hRequest, m_pConnection->pSession->GetSettings().strProxy);
    for (auto [dwOption, dwMs] : {std::pair<DWORD, uint32_t>{INTERNET_OPTION_CONNECT_TIMEOUT, m_connectMs},
                                  {INTERNET_OPTION_SEND_TIMEOUT, m_sendMs},
                                  {INTERNET_OPTION_RECEIVE_TIMEOUT, m_receiveMs}}) {
        DWORD dw = EffectiveTimeout(dwMs);
        InternetSetOptionW(hRequest, dwOption, &dw, sizeof(dw));
    }
    if (!m_pConnection->pSession->GetSettings().bVerifyTls) {
        DWORD dwSecurity = 0, cb = sizeof(dwSecurity);
        InternetQueryOptionW(hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, &cb);
        dwSecurity |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REVOCATION;
        InternetSetOptionW(hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, sizeof(dwSecurity));
    }
    std::shared_ptr<Wire> pOld;
    std::unique_ptr<InternetHandle> pOldConnect;
    {
        std::lock_guard<std::mutex> lock(m_csState);
        pOld = std::move(m_pWire);
        pOldConnect = std::move(m_pConnect);
        m_pWire = pWire;
        m_pConnect = std::move(pOwnConnect);
    }
    // The old request before its connection, which would close it too.
    if (pOld && pOld->h) ::InternetCloseHandle(pOld->h);
    pOldConnect.reset();
    if (m_bClosed) {
        Abort();
        return Fail(MakeError(InetError::Closed, "cancelled"));
    }
    return true;
}

bool Request::WaitPending(const std::shared_ptr<Wire>& pWire, uint32_t dwTimeoutMs) {
    bool bOk = false;
    DWORD dwError = 0;
    switch (pWire->Wait(dwTimeoutMs, &bOk, &dwError)) {
        case Wire::Outcome::Abandoned: return Fail(MakeError(InetError::Closed, "cancelled"));
        case Wire::Outcome::TimedOut:
            // A pending operation cannot be taken back: the handle goes with it.
            Abort();
            return Fail(MakeError(InetError::TimedOut, "timed out"));
        case Wire::Outcome::Done: break;
    }
    return bOk ? true : FailWinInet(dwError);
}

bool Request::SendOnce(const Target& target, bool bSendCredentials) {
    if (!OpenWire(target)) return false;
    m_strHostHeader.clear();
    if (target.strHost.find(L':') != std::wstring::npos) {
        const bool bDefault = target.nPort == (target.bSecure ? 443 : 80);
        m_strHostHeader = "[" + Utf16ToUtf8(target.strHost) + "]" + (bDefault ? "" : ":" + std::to_string(target.nPort));
    }
    std::shared_ptr<Wire> pWire = CurrentWire();
    if (!pWire) return Fail(MakeError(InetError::Closed, "cancelled"));
    const std::wstring strHeaders = RequestHeaders(bSendCredentials);
    for (bool bSoftRevocation = false;; bSoftRevocation = true) {
        const DWORD dwError = SendOn(*pWire, strHeaders);
        if (dwError == ERROR_SUCCESS) return ReadHead();
        // Revocation that cannot be checked (no CRL or OCSP answer) does not fail the
        // request, as in browsers; a certificate known to be revoked still does.
        const bool bUnchecked = dwError == ERROR_INTERNET_SEC_CERT_REV_FAILED || dwError == ERROR_INTERNET_SEC_CERT_NO_REV;
        if (!bUnchecked || bSoftRevocation || m_bClosed) return dwError == ERROR_TIMEOUT ? false : FailSend(target, *pWire, dwError);
        DWORD dwSecurity = 0, cb = sizeof(dwSecurity);
        InternetQueryOptionW(pWire->h, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, &cb);
        dwSecurity |= SECURITY_FLAG_IGNORE_REVOCATION;
        InternetSetOptionW(pWire->h, INTERNET_OPTION_SECURITY_FLAGS, &dwSecurity, sizeof(dwSecurity));
    }
}

// A failed send with the cause as Linux names it where WinINet's own code is too coarse.
bool Request::FailSend(const Target& target, const Wire& wire, DWORD dwError) {
    if (m_bClosed) return FailWinInet(dwError);
    if (dwError == ERROR_INTERNET_CANNOT_CONNECT || dwError == WSAECONNREFUSED)
        return Fail(ConnectFailureCause(m_pConnection->pSession->pInternet->h, target.strHost, target.nPort,
                                        EffectiveTimeout(m_connectMs)));
    const InetErrorInfo described = DescribeWinInetFailure(dwError);
    if (IsTlsVerificationError(described.eError)) return Fail(CertificateFailureCause(wire.h, described));
    return Fail(described);
}

// Sends on the wire and waits for the head: ERROR_SUCCESS, WinINet's error, or
// ERROR_TIMEOUT when the wait itself ended it (the cause is recorded already).
DWORD Request::SendOn(Wire& wire, const std::wstring& strHeaders) {
    wire.Begin();
    if (HttpSendRequestW(wire.h, strHeaders.empty() ? nullptr : strHeaders.c_str(),
                         static_cast<DWORD>(strHeaders.size()), nullptr, 0))
        return ERROR_SUCCESS;
    const DWORD dwError = GetLastError();
    if (dwError != ERROR_IO_PENDING) return dwError;
    const uint32_t dwLimit = EffectiveTimeout(m_connectMs) + EffectiveTimeout(m_sendMs) + EffectiveTimeout(m_receiveMs);
    bool bOk = false;
    DWORD dwResult = 0;
    switch (wire.Wait(dwLimit, &bOk, &dwResult)) {
        case Wire::Outcome::Abandoned: Fail(MakeError(InetError::Closed, "cancelled")); return ERROR_TIMEOUT;
        case Wire::Outcome::TimedOut:
            Abort();
            Fail(MakeError(InetError::TimedOut, "timed out"));
            return ERROR_TIMEOUT;
        case Wire::Outcome::Done: break;
    }
    return bOk ? ERROR_SUCCESS : (dwResult != 0 ? dwResult : ERROR_INTERNET_INTERNAL_ERROR);
}

bool Request::ReadHead() {
    std::shared_ptr<Wire> pWire = CurrentWire();
    if (!pWire) return Fail(MakeError(InetError::Closed, "cancelled"));
    DWORD dwStatus = 0, cb = sizeof(dwStatus);
    if (!HttpQueryInfoW(pWire->h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus, &cb, nullptr))
        return FailWinInet(GetLastError());
    std::vector<wchar_t> raw(4096);
    DWORD cbRaw = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    while (!HttpQueryInfoW(pWire->h, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &cbRaw, nullptr)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FailWinInet(GetLastError());
        raw.resize(cbRaw / sizeof(wchar_t) + 1);
    }
    const std::string strHead = HeadBytesAsUtf8(std::wstring(raw.data(), cbRaw / sizeof(wchar_t)));
    std::vector<std::pair<std::string, std::string>> head;
    std::string strReason;
    size_t nPos = 0;
    for (bool bFirst = true; nPos < strHead.size(); bFirst = false) {
        size_t nEnd = strHead.find("\r\n", nPos);
        if (nEnd == std::string::npos) nEnd = strHead.size();
        const std::string strLine = strHead.substr(nPos, nEnd - nPos);
        nPos = nEnd + 2;
        if (bFirst) {
            // "HTTP/1.1 200 OK": the reason follows the second space.
            const size_t nCode = strLine.find(' ');
            const size_t nReason = nCode == std::string::npos ? nCode : strLine.find(' ', nCode + 1);
            strReason = nReason == std::string::npos ? std::string() : TrimSpaces(strLine.substr(nReason + 1));
            continue;
        }
        const size_t nColon = strLine.find(':');
        if (nColon == std::string::npos || nColon == 0) continue;
        head.emplace_back(TrimSpaces(strLine.substr(0, nColon)), TrimSpaces(strLine.substr(nColon + 1)));
    }
    std::lock_guard<std::mutex> lock(m_csState);
    m_dwStatus = dwStatus;
    m_strReason = std::move(strReason);
    m_head = std::move(head);
    return true;
}

bool Request::Send() {
    if (m_bClosed) return Fail(MakeError(InetError::Closed, "cancelled"));
    if (m_bHeadIn || m_bSending.exchange(true)) return Fail(MakeError(InetError::Other, "request already sent"));
    Target target;
    target.bSecure = (dwFlags & INET_FLAG_SECURE) != 0;
    target.strHost = m_pConnection->strHost;
    target.nPort = m_pConnection->nPort ? m_pConnection->nPort : (target.bSecure ? 443 : 80);
    target.strObject = strObject.empty() ? std::wstring(L"/") : strObject;

    if (!m_bSlot) {
        const uint32_t nOwnLimit = m_pConnection->maxConns.load();
        m_strSlotKey = nOwnLimit != 0 ? m_pConnection->OwnKey()
                                      : Utf16ToUtf8(target.strHost) + ":" + std::to_string(target.nPort);
        const auto deadline = Clock::now() + std::chrono::milliseconds(EffectiveTimeout(m_connectMs));
        if (!Slots().Acquire(m_strSlotKey, nOwnLimit, deadline, [this] { return m_bClosed.load(); }))
            return Fail(m_bClosed ? MakeError(InetError::Closed, "cancelled") : MakeError(InetError::TimedOut, "timed out"));
        m_bSlot = true;
        // Every request the slots let through gets a connection from WinINet at once.
        Session& session = *m_pConnection->pSession;
        session.RaiseWinInetLimits(std::max(session.nRequestsWithSlot.fetch_add(1) + 1, kMinWinInetConns));
    }
    const Target first = target;
    for (int nRedirects = 0;; ++nRedirects) {
        // Credentials go only to the origin they were given for.
        const bool bCredentials = SameOrigin(target.bSecure, Utf16ToUtf8(target.strHost), target.nPort, first.bSecure,
                                             Utf16ToUtf8(first.strHost), first.nPort);
        if (!SendOnce(target, bCredentials)) {
            ReleaseSlot();
            return false;
        }
        uint32_t dwStatus = 0;
        StatusCode(&dwStatus);
        std::wstring strLocation;
        if ((dwFlags & INET_FLAG_NO_AUTO_REDIRECT) || !IsRedirect(dwStatus) || !Header("Location", &strLocation)) break;
        if (nRedirects == kMaxRedirects) {
            ReleaseSlot();
            return Fail(MakeError(InetError::TooManyRedirects, "too many redirects"));
        }
        Target next;
        if (!ResolveLocation(target, strLocation, &next)) {
            ReleaseSlot();
            return Fail(MakeError(InetError::MalformedUrl, "malformed URL"));
        }
        if (dwStatus == 303) strVerb = L"GET";
        target = next;
    }
    m_bHeadIn = true;
    return true;
}

bool Request::StatusCode(uint32_t* pdwStatus) {
    std::lock_guard<std::mutex> lock(m_csState);
    if (!pdwStatus || m_dwStatus == 0 || m_bClosed) return false;
    *pdwStatus = m_dwStatus;
    return true;
}

bool Request::StatusText(std::wstring* pstrReason) {
    std::lock_guard<std::mutex> lock(m_csState);
    if (!pstrReason || m_dwStatus == 0 || m_bClosed) return false;
    *pstrReason = Utf8ToUtf16(m_strReason);
    return true;
}

bool Request::Header(const char* pszName, std::wstring* pstrValue) {
    std::lock_guard<std::mutex> lock(m_csState);
    if (!pszName || !pstrValue || m_dwStatus == 0 || m_bClosed) return false;
    for (const auto& header : m_head) {
        if (EqualNoCase(header.first, pszName)) {
            *pstrValue = Utf8ToUtf16(header.second);
            return true;
        }
    }
    return false;
}

bool Request::Read(void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) {
    *pcbRead = 0;
    if (m_bClosed) return Fail(MakeError(InetError::Closed, "cancelled"));
    if (!m_bHeadIn) return Fail(MakeError(InetError::Other, "request not sent"));
    if (m_bFailed) return false;  // the first failure stays the last error
    std::shared_ptr<Wire> pWire = CurrentWire();
    if (!pWire || !pWire->h) return Fail(MakeError(InetError::Closed, "cancelled"));
    if (cbToRead == 0) return true;
    // WinINet fills the wire's own buffer: a cancelled read may still write into it.
    pWire->buffer.resize(cbToRead);
    const auto deadline = Clock::now() + std::chrono::milliseconds(EffectiveTimeout(m_receiveMs));
    for (;;) {
        pWire->cbRead = 0;
        pWire->Begin();
        if (!::InternetReadFile(pWire->h, pWire->buffer.data(), cbToRead, &pWire->cbRead)) {
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_IO_PENDING) return FailWinInet(dwError);
            if (!WaitPending(pWire, MillisecondsUntil(deadline))) return false;
            pWire->cbRead = pWire->cbCompleted;
        }
        if (m_bClosed) return Fail(MakeError(InetError::Closed, "cancelled"));
        if (pWire->cbRead != 0) break;
        // No bytes is the end only when no more can come: an asynchronous read may also
        // answer so while the next bytes are still on their way (seen with Wine). Only
        // WinINet says where the body ends; waiting on it ends as a failure, never as an end.
        bool bEnd = false;
        if (!WaitForData(pWire, deadline, &bEnd)) return false;
        if (bEnd) break;
        if (Clock::now() >= deadline) return Fail(MakeError(InetError::TimedOut, "timed out"));
    }
    const DWORD cb = std::min<DWORD>(pWire->cbRead, cbToRead);
    if (cb) std::memcpy(pBuffer, pWire->buffer.data(), cb);
    *pcbRead = cb;
    // WinINet decodes chunks itself: a chunked body cut before its last chunk ends here
    // like a whole one, and under Wine a reset may end a close-delimited body so too (the
    // libcurl client fails those reads). Not told apart on Windows; an MD5 catches it.
    if (cb == 0) ReleaseSlot();  // the response has ended
    return true;
}

// Waits until bytes are available or the body has ended (*pbEnd); false on a failure,
// the time-out included.
bool Request::WaitForData(const std::shared_ptr<Wire>& pWire, Clock::time_point deadline, bool* pbEnd) {
    *pbEnd = false;
    pWire->cbAvailable = 0;
    pWire->Begin();
    if (InternetQueryDataAvailable(pWire->h, &pWire->cbAvailable, 0, 0)) {
        *pbEnd = pWire->cbAvailable == 0;
        return true;
    }
    const DWORD dwError = GetLastError();
    if (dwError != ERROR_IO_PENDING) return FailWinInet(dwError);
    bool bOk = false;
    DWORD dwResult = 0;
    switch (pWire->Wait(MillisecondsUntil(deadline), &bOk, &dwResult)) {
        case Wire::Outcome::Abandoned: return Fail(MakeError(InetError::Closed, "cancelled"));
        case Wire::Outcome::TimedOut:
            Abort();
            return Fail(MakeError(InetError::TimedOut, "timed out"));
        case Wire::Outcome::Done: break;
    }
    // A completion without an error code: the next read returns the bytes, or 0 at the end.
    return bOk || dwResult == ERROR_SUCCESS ? true : FailWinInet(dwResult);
}

bool Request::SetTimeout(uint32_t dwOption, uint32_t dwValue) {
    switch (dwOption) {
        case INET_OPTION_CONNECT_TIMEOUT: m_connectMs = dwValue; break;
        case INET_OPTION_SEND_TIMEOUT: m_sendMs = dwValue; break;
        case INET_OPTION_RECEIVE_TIMEOUT: m_receiveMs = dwValue; break;
        default: return false;
    }
    std::shared_ptr<Wire> pWire = CurrentWire();
    if (pWire && pWire->h) {
        DWORD dw = EffectiveTimeout(dwValue);
        InternetSetOptionW(pWire->h, dwOption, &dw, sizeof(dw));
    }
    return true;
}

void Request::Abort() {
    std::shared_ptr<Wire> pWire;
    std::unique_ptr<InternetHandle> pConnect;
    {
        std::lock_guard<std::mutex> lock(m_csState);
        pWire = std::move(m_pWire);
        pConnect = std::move(m_pConnect);
    }
    if (!pWire) return;
    pWire->Abandon();
    if (pWire->h) ::InternetCloseHandle(pWire->h);
}

}  // namespace

HINTERNET InetOpen(const std::wstring& strAgent, uint32_t dwFlags) {
    (void)dwFlags;  // the system's proxy configuration is always used
    ::HINTERNET h = InternetOpenW(strAgent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (!h) return nullptr;
    // Handles opened from the session inherit the callback.
    if (InternetSetStatusCallbackW(h, OnStatus) == INTERNET_INVALID_STATUS_CALLBACK) {
        ::InternetCloseHandle(h);
        return nullptr;
    }
    auto pSession = std::make_shared<Session>();
    pSession->pInternet = std::make_shared<InternetHandle>(h);
    pSession->RaiseWinInetLimits(kMinWinInetConns);
    pSession->strAgent = strAgent;
    return Table().Add(std::move(pSession));
}

HINTERNET InetConnect(HINTERNET hInternet, const std::wstring& strHostName, uint16_t nPort,
                      const std::wstring& strUserName, const std::wstring& strPassword, uint32_t dwFlags) {
    (void)dwFlags;
    auto pSession = Table().Get<Session>(hInternet, Kind::Session);
    if (!pSession || strHostName.empty()) return nullptr;
    auto pConnection = std::make_shared<Connection>();
    pConnection->pSession = pSession;
    pConnection->strHost = strHostName;
    pConnection->nPort = nPort;
    pConnection->strUser = Utf16ToUtf8(strUserName);
    pConnection->strPassword = Utf16ToUtf8(strPassword);
    return Table().Add(std::move(pConnection));
}

HINTERNET HttpOpen(HINTERNET hConnect, const std::wstring& strVerb, const std::wstring& strObjectName,
                   uint32_t dwFlags) {
    auto pConnection = Table().Get<Connection>(hConnect, Kind::Connection);
    if (!pConnection) return nullptr;
    auto pRequest = std::make_shared<Request>(pConnection);
    pRequest->strVerb = strVerb.empty() ? std::wstring(L"GET") : strVerb;
    pRequest->strObject = strObjectName;
    pRequest->dwFlags = dwFlags;
    return Table().Add(std::move(pRequest));
}

bool InternetSetSessionOptions(HINTERNET hInternet, const SessionOptions& options) {
    auto pSession = Table().Get<Session>(hInternet, Kind::Session);
    Session::Settings settings;
    if (!pSession || !ParseHeaderLines(Utf16ToUtf8(options.strExtraHeaders), &settings.extraHeaders)) return false;
    settings.credentialHeaders = ParseHeaderNames(Utf16ToUtf8(options.strCredentialHeaders));
    // The system's certificate store decides trust here; a CA file is not used.
    settings.bVerifyTls = options.bVerifyTls;
    settings.strProxy = SessionProxyUrl(options);
    std::wstring strProxyList, strBypass;
    if (ProxyListsFor(options, &strProxyList, &strBypass)) {
        // A session handle of its own: Wine's WinINet takes no proxy set on an open one.
        // Set before the session's first connection, as the engine does.
        ::HINTERNET h = InternetOpenW(pSession->strAgent.c_str(), INTERNET_OPEN_TYPE_PROXY, strProxyList.c_str(),
                                      strBypass.c_str(), INTERNET_FLAG_ASYNC);
        if (!h) return false;
        if (InternetSetStatusCallbackW(h, OnStatus) == INTERNET_INVALID_STATUS_CALLBACK) {
            ::InternetCloseHandle(h);
            return false;
        }
        pSession->pInternet = std::make_shared<InternetHandle>(h);
    }
    ApplyHttpVersion(pSession->pInternet->h, options.eHttpVersion);
    pSession->SetSettings(std::move(settings));
    return true;
}

}  // namespace Platform
