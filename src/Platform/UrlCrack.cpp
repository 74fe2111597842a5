// URL cracking: the parts of a URL as written, no decoding, no escaping.
#include "Platform/Inet.h"

#include <algorithm>

namespace Platform {

namespace {

constexpr size_t kMaxComponent = INET_MAX_URL_LENGTH - 1;

// A space is no control here and may stand in a path; CrackHostPort refuses it in a host name.
bool IsControl(wchar_t ch) { return ch < 0x20 || ch == 0x7f; }

bool IsSchemeChar(wchar_t ch, bool bFirst) {
    bool bAlpha = (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z');
    // The first character must be a letter, so "1http" is no scheme.
    if (bFirst) return bAlpha;
    return bAlpha || (ch >= L'0' && ch <= L'9') || ch == L'+' || ch == L'-' || ch == L'.';
}

bool ParsePort(const std::wstring& strPort, uint16_t* pnPort) {
    // Five digits at most keep n at 99999 or below, so the sum cannot overflow.
    if (strPort.empty() || strPort.size() > 5) return false;
    uint32_t n = 0;
    for (wchar_t ch : strPort) {
        if (ch < L'0' || ch > L'9') return false;
        n = n * 10 + static_cast<uint32_t>(ch - L'0');
    }
    // Port 0 is refused because UrlComponents uses 0 for "no port written", which InetUrlOrigin
    // relies on.
    if (n == 0 || n > 65535) return false;
    *pnPort = static_cast<uint16_t>(n);
    return true;
}

bool IsIPv6LiteralChar(wchar_t ch) {
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F') || ch == L':' ||
           ch == L'.';
}

// host[:port], with an IPv6 literal in brackets.
bool CrackHostPort(const std::wstring& strHostPort, UrlComponents* pOut) {
    std::wstring strHost, strPort;
    // Tells "host:" from "host": the first has an empty port and is refused, the second has none
    // and passes.
    bool bHasPort = false;
    if (!strHostPort.empty() && strHostPort[0] == L'[') {
        size_t nClose = strHostPort.find(L']');
        if (nClose == std::wstring::npos) return false;
        strHost = strHostPort.substr(1, nClose - 1);
        if (strHost.empty() || strHost.find(L':') == std::wstring::npos) return false;
        if (!std::all_of(strHost.begin(), strHost.end(), IsIPv6LiteralChar)) return false;
        std::wstring strRest = strHostPort.substr(nClose + 1);
        if (!strRest.empty()) {
            if (strRest[0] != L':') return false;
            bHasPort = true;
            strPort = strRest.substr(1);
        }
    } else {
        size_t nColon = strHostPort.rfind(L':');
        strHost = strHostPort.substr(0, nColon);
        if (nColon != std::wstring::npos) {
            bHasPort = true;
            strPort = strHostPort.substr(nColon + 1);
        }
        if (strHost.empty()) return false;
        for (wchar_t ch : strHost) {
            if (ch == L' ' || ch == L'[' || ch == L']' || ch == L'\\') return false;
        }
    }
    // The output is written only after host and port have both passed; a missing port leaves 0.
    uint16_t nPort = 0;
    if (bHasPort && !ParsePort(strPort, &nPort)) return false;
    pOut->strHostName = strHost;
    pOut->nPort = nPort;
    return true;
}

void CrackUserInfo(const std::wstring& strUserInfo, UrlComponents* pOut) {
    // Splits at the first colon, so a password may hold more of them: "u:a:b" gives "a:b". Without
    // a colon the whole text is the user name.
    size_t nColon = strUserInfo.find(L':');
    pOut->strUserName = strUserInfo.substr(0, nColon);
    pOut->strPassword = nColon == std::wstring::npos ? std::wstring() : strUserInfo.substr(nColon + 1);
}

// The limit holds for each component by itself, not for the URL as a whole.
bool ComponentsFit(const UrlComponents& c) {
    for (const std::wstring* p :
         {&c.strScheme, &c.strHostName, &c.strUserName, &c.strPassword, &c.strUrlPath, &c.strExtraInfo}) {
        if (p->size() > kMaxComponent) return false;
    }
    return true;
}

}  // namespace

bool InetCrackUrl(const std::wstring& strUrl, UrlComponents* pComponents) {
    if (!pComponents) return false;
    if (std::any_of(strUrl.begin(), strUrl.end(), IsControl)) return false;
    size_t nSep = strUrl.find(L"://");
    if (nSep == 0 || nSep == std::wstring::npos) return false;
    for (size_t i = 0; i < nSep; ++i) {
        if (!IsSchemeChar(strUrl[i], i == 0)) return false;
    }
    UrlComponents out;
    out.strScheme = strUrl.substr(0, nSep);
    const size_t nAuthority = nSep + 3;
    // find_first_of gives npos, the largest size_t, when nothing follows the authority; min turns
    // that into the end of the string.
    const size_t nAuthorityEnd = std::min(strUrl.find_first_of(L"/?#", nAuthority), strUrl.size());
    std::wstring strAuthority = strUrl.substr(nAuthority, nAuthorityEnd - nAuthority);
    // User info comes off before the host is parsed, since its colon would be taken for a port's.
    // The last "@" counts, so "a@b@h" has the host "h".
    size_t nAt = strAuthority.rfind(L'@');
    if (nAt != std::wstring::npos) {
        CrackUserInfo(strAuthority.substr(0, nAt), &out);
        strAuthority.erase(0, nAt + 1);
    }
    if (!CrackHostPort(strAuthority, &out)) return false;
    const size_t nExtra = std::min(strUrl.find_first_of(L"?#", nAuthorityEnd), strUrl.size());
    out.strUrlPath = strUrl.substr(nAuthorityEnd, nExtra - nAuthorityEnd);
    out.strExtraInfo = strUrl.substr(nExtra);
    if (!ComponentsFit(out)) return false;
    *pComponents = std::move(out);
    return true;
}

std::wstring InetUrlOrigin(const UrlComponents& components) {
    std::wstring strScheme = components.strScheme, strHost = components.strHostName;
    for (std::wstring* pstr : {&strScheme, &strHost}) {
        for (wchar_t& c : *pstr) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    // Must follow the lowering above, or "HTTPS" would not get 443.
    const uint16_t nPort = components.nPort ? components.nPort : static_cast<uint16_t>(strScheme == L"https" ? 443 : 80);
    // CrackHostPort removed the brackets; without them the port would run into the address. "::1"
    // becomes "[::1]".
    if (strHost.find(L':') != std::wstring::npos) strHost = L"[" + strHost + L"]";
    return strScheme + L"://" + strHost + L":" + std::to_wstring(nPort);
}

}  // namespace Platform
