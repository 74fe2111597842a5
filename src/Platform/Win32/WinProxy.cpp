/*
 * Turns the session's proxy options into the strings and handle settings WinINet takes. The proxy
 * URL comes from the options or, failing that, the environment, and is dropped when WinINet cannot
 * use that kind of proxy. ProxyListsFor builds the proxy and bypass lists from it, while user name
 * and password stay out of those lists and are set on each request handle by
 * ApplyRequestProxyCredentials. Nothing is kept between calls, so the choice is worked out anew
 * each time.
 */
#include "WinProxy.h"

#include "Platform/ProxyConfig.h"
#include "Platform/Utf8.h"

namespace Platform {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the percent sign; anything else is copied as it
        // stands. "a%40b" gives "a@b", while "50%" and "%zz" stay unchanged.
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string HostPort(const ProxyUrl& url) {
    // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" without a port gives "[::1]:1080".
    std::string s = url.strHost.find(':') != std::string::npos ? "[" + url.strHost + "]" : url.strHost;
    return s + ":" + std::to_string(url.nPort ? url.nPort : 1080);
}

// "example.com" covers its subdomains here as with libcurl; WinINet needs the wildcard.
// CIDR blocks have no WinINet form and are left out.
std::wstring BypassList(const std::string& strList) {
    std::string out;
    size_t nPos = 0;
    while (nPos < strList.size()) {
        size_t nEnd = strList.find_first_of(", \t", nPos);
        if (nEnd == std::string::npos) nEnd = strList.size();
        std::string strEntry = strList.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        while (!strEntry.empty() && strEntry.front() == '.') strEntry.erase(0, 1);
        if (strEntry.empty() || strEntry.find('/') != std::string::npos) continue;
        if (!out.empty()) out += ";";
        out += strEntry;
        if (strEntry != "*" && strEntry.find_first_not_of("0123456789.") != std::string::npos &&
            strEntry.find(':') == std::string::npos)
            out += ";*." + strEntry;
    }
    // Windows passes loopback by a proxy unless told otherwise; a proxy named here takes it.
    out += out.empty() ? "<-loopback>" : ";<-loopback>";
    return Utf8ToUtf16(out);
}

}  // namespace

bool IsProxySupported(const std::string& strText) {
    ProxyUrl url;
    if (!ParseProxyUrl(strText, &url)) return false;
    // WinINet speaks to HTTP proxies and, without credentials, to SOCKS4 ones.
    return url.eScheme == ProxyScheme::Http || (url.eScheme == ProxyScheme::Socks4 && url.strUser.empty());
}

std::string SessionProxyUrl(const SessionOptions& options) {
    std::string strProxy = Utf16ToUtf8(options.strProxy);
    // The first source that is not empty decides. If WinINet cannot use that proxy the result is
    // empty, and later sources are not tried.
    if (strProxy.empty()) strProxy = ProxyFromEnvironment(true);
    if (strProxy.empty()) strProxy = ProxyFromEnvironment(false);
    return IsProxySupported(strProxy) ? strProxy : std::string();
}

// The output strings are written only on success. A SOCKS4 proxy gets the "socks=" prefix; an HTTP
// one is a bare host and port, which WinINet applies to every protocol.
bool ProxyListsFor(const SessionOptions& options, std::wstring* pstrProxy, std::wstring* pstrBypass) {
    const std::string strProxy = SessionProxyUrl(options);
    ProxyUrl url;
    if (strProxy.empty() || !ParseProxyUrl(strProxy, &url)) return false;
    *pstrProxy = Utf8ToUtf16(url.eScheme == ProxyScheme::Socks4 ? "socks=" + HostPort(url) : HostPort(url));
    std::string strNoProxy = Utf16ToUtf8(options.strNoProxy);
    if (strNoProxy.empty()) strNoProxy = NoProxyFromEnvironment();
    *pstrBypass = BypassList(strNoProxy);
    return true;
}

void ApplyHttpVersion(::HINTERNET hInternet, HttpVersion eVersion) {
    if (eVersion == HttpVersion::Http11) return;
    // Where the system has no HTTP/2 the request goes out as HTTP/1.1.
    DWORD dwProtocols = HTTP_PROTOCOL_FLAG_HTTP2;
    InternetSetOptionW(hInternet, INTERNET_OPTION_ENABLE_HTTP_PROTOCOL, &dwProtocols, sizeof(dwProtocols));
}

void ApplyRequestProxyCredentials(::HINTERNET hRequest, const std::string& strProxy) {
    ProxyUrl url;
    if (strProxy.empty() || !ParseProxyUrl(strProxy, &url) || url.strUser.empty()) return;
    // User name and password are decoded only here, after the URL was split, so an escaped "@" or
    // ":" in them cannot be taken for a separator.
    std::wstring strUser = Utf8ToUtf16(PercentDecoded(url.strUser));
    std::wstring strPassword = Utf8ToUtf16(PercentDecoded(url.strPassword));
    InternetSetOptionW(hRequest, INTERNET_OPTION_PROXY_USERNAME, strUser.data(),
                       static_cast<DWORD>(strUser.size() + 1));
    InternetSetOptionW(hRequest, INTERNET_OPTION_PROXY_PASSWORD, strPassword.data(),
                       static_cast<DWORD>(strPassword.size() + 1));
    // Unlike a plain memset, this wipe is not optimized away although the string is about to be
    // destroyed.
    SecureZeroMemory(strPassword.data(), strPassword.size() * sizeof(wchar_t));
}

}  // namespace Platform
