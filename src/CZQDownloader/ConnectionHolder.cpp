/*
 * Opens and closes the session handle and the connection handle made on it, and decides which
 * headers the session may carry. CreateConnection runs in a fixed order: split the URL, drop the
 * old handles, open a session, give it the options from SessionFor, then connect to the host.
 * Settings and header origin are read during that call, so they must be set before it. Handles are
 * closed through one helper that first empties the variable holding them, which makes repeated
 * closes harmless.
 */
#include "ConnectionHolder.h"

#include "Platform/InetText.h"
#include "Platform/Utf8.h"
#include "Utils/Logger.h"

#include <cwctype>
#include <utility>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\ConnectionHolder";
const wchar_t* const kCreateConnection = L"SyncHolder::CreateConnection";
const wchar_t* const kAgent = L"WinInetPost/0.0.4";

// Log lines print handles as 32-bit numbers.
unsigned HandleText(HINTERNET h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

// Both strings must end together, so a prefix is no match: "http" against "https" stops at i = 4
// with an "s" left in b and gives false.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return i == a.size() && b[i] == L'\0';
}

// Takes a handle its caller has already removed from the shared variable. The callback is cleared
// first so that closing cannot call into it.
void CloseTaken(HINTERNET h) {
    if (h == nullptr) return;
    Platform::InternetClearStatusCallback(h);
    Platform::InternetCloseHandle(h);
}

}  // namespace

void CloseInternetHandle(HINTERNET& hInternet) { CloseTaken(std::exchange(hInternet, nullptr)); }

// The exchange is atomic, so of two threads closing at once one gets the handle and the other gets
// null, which CloseTaken ignores.
void CloseInternetHandle(std::atomic<HINTERNET>& hInternet) { CloseTaken(hInternet.exchange(nullptr)); }

std::wstring HostForUrl(const std::wstring& strHostName) {
    return strHostName.find(L':') != std::wstring::npos ? L"[" + strHostName + L"]" : strHostName;
}

// Port 0 means the URL named none; "HTTPS" without a port gives 443, and any scheme other than
// https gives 80.
uint16_t ConnectionPort(const Platform::UrlComponents& components) {
    if (components.nPort != 0) return components.nPort;
    return EqualsNoCase(components.strScheme, L"https") ? 443 : 80;
}

// With credentials kept to their origin, a connection elsewhere (a redirect the probe
// followed) goes without them, and the client drops them on the redirects it follows.
Platform::SessionOptions SyncHolder::SessionFor(const Platform::UrlComponents& components) const {
    Platform::SessionOptions session = m_connectionSettings.session;
    if (!m_connectionSettings.bCredentialsSameOrigin) return session;
    // Set even when the origin matches, because the client needs the names to drop these headers
    // on a later redirect.
    session.strCredentialHeaders = L"Authorization\r\nProxy-Authorization\r\nCookie\r\n" + m_connectionSettings.strSecretHeaders;
    // An empty header origin counts as a match, so all headers stay.
    if (m_strHeaderOrigin.empty() || m_strHeaderOrigin == Platform::InetUrlOrigin(components)) return session;
    std::vector<std::string> lines;
    Platform::ParseHeaderLines(Utf16ToUtf8(session.strExtraHeaders), &lines);
    std::string strKept;
    for (const std::string& strLine :
         Platform::WithoutHeaders(lines, Platform::ParseHeaderNames(Utf16ToUtf8(session.strCredentialHeaders)))) {
        strKept += strLine + "\r\n";
    }
    session.strExtraHeaders = Utf8ToUtf16(strKept);
    return session;
}

HRESULT SyncHolder::CreateConnection(const wchar_t* url) {
    Platform::UrlComponents components;
    if (url == nullptr || !Platform::InetCrackUrl(url, &components)) {
        TAVRE_LOGA(kSource, kCreateConnection, "[ERROR]CreateConnection, InternetCrackUrl() failed!");
        return E_FAIL;
    }
    // Stored only after the URL was split, so a bad URL leaves the previous components and handles
    // as they were.
    m_urlComponents = std::move(components);

    // A second call (after a redirect) replaces the handles; the old ones would leak.
    CloseConnection();

    const std::wstring strAgent = m_connectionSettings.strAgent.empty() ? kAgent : m_connectionSettings.strAgent;
    m_hInternet = Platform::InetOpen(strAgent, Platform::INET_FLAG_NO_CACHE_WRITE);
    if (m_hInternet != nullptr && !Platform::InternetSetSessionOptions(m_hInternet, SessionFor(m_urlComponents))) {
        CloseInternetHandle(m_hInternet);
    }
    if (m_hInternet == nullptr) {
        TAVRE_LOGA(kSource, kCreateConnection, "[ERROR]CreateConnection, InternetOpenW() failed!");
        return E_FAIL;
    }
    Platform::InternetClearStatusCallback(m_hInternet);

    const uint16_t nPort = ConnectionPort(m_urlComponents);
    const uint32_t dwFlags = 0;
    const uint32_t dwContext = 0;
    m_hConnect = Platform::InetConnect(m_hInternet, m_urlComponents.strHostName, nPort,
                                           m_urlComponents.strUserName, m_urlComponents.strPassword, dwFlags);
    if (m_hConnect != nullptr) return S_OK;

    // The password stays out of the log.
    TAVRE_LOGW(kSource, kCreateConnection, L"[param0] %x", HandleText(m_hInternet));
    TAVRE_LOGW(kSource, kCreateConnection, L"[param1] %s", HostForUrl(m_urlComponents.strHostName).c_str());
    TAVRE_LOGW(kSource, kCreateConnection, L"[param2] %d", static_cast<int>(nPort));
    TAVRE_LOGW(kSource, kCreateConnection, L"[param3] %s", m_urlComponents.strUserName.c_str());
    TAVRE_LOGW(kSource, kCreateConnection, L"[param6] %x", dwFlags);
    TAVRE_LOGW(kSource, kCreateConnection, L"[param7] %x", dwContext);
    TAVRE_LOGA(kSource, kCreateConnection, "[ERROR]CreateConnection, InternetConnectW() failed!");
    return E_FAIL;
}

// The connection goes before the session it was opened on. Null handles are skipped, so this may
// be called before any connection exists or twice in a row.
HRESULT SyncHolder::CloseConnection() {
    CloseInternetHandle(m_hConnect);
    CloseInternetHandle(m_hInternet);
    return S_OK;
}
