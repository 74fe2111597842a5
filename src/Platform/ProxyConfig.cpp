/*
 * Decides which proxy, if any, a request to a host goes through, and takes proxy URLs apart.
 * ChooseProxy prefers the explicit settings, falls back to environment variables through the env
 * callback, then lets the no-proxy list veto the result. NoProxyMatches normalises the host,
 * splits that list and hands the entries to EntryMatches, which compares addresses as bytes and
 * names as text. ParseProxyUrl and MaskProxyUrl stand apart from that path, so what ChooseProxy
 * returns has not been checked as a URL.
 */
#include "Platform/ProxyConfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Platform {

namespace {

struct SchemeName {
    const char* psz;
    ProxyScheme e;
};
// Read in both directions: ParseProxyUrl looks up the text, ProxySchemeName the value. The names
// must be lower case, because the text is lowered before the comparison.
constexpr SchemeName kSchemes[] = {
    {"http", ProxyScheme::Http},       {"https", ProxyScheme::Https},     {"socks4", ProxyScheme::Socks4},
    {"socks4a", ProxyScheme::Socks4a}, {"socks5", ProxyScheme::Socks5}, {"socks5h", ProxyScheme::Socks5h},
};

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a signed char above 0x7F
    // would give; hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool HasSpaceOrControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // As unsigned, bytes from 0x80 up (UTF-8 text) pass; as a signed char they would be
        // negative and count as controls.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

bool ParsePort(const std::string& s, uint16_t* pnPort) {
    // At most five digits keeps the number at 99999 or less, so strtol cannot overflow. It also
    // rules out the signs and leading blanks strtol would accept.
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long n = std::strtol(s.c_str(), nullptr, 10);
    // Zero is refused, so a port of 0 in the result can only mean that none was written.
    if (n < 1 || n > 65535) return false;
    *pnPort = static_cast<uint16_t>(n);
    return true;
}

// host[:port] or [v6][:port].
bool ParseHostPort(const std::string& s, std::string* pstrHost, uint16_t* pnPort) {
    std::string strPort;
    if (!s.empty() && s[0] == '[') {
        const size_t nClose = s.find(']');
        // A closing bracket at index 1 is "[]", an empty host.
        if (nClose == std::string::npos || nClose == 1) return false;
        *pstrHost = s.substr(1, nClose - 1);
        const std::string strRest = s.substr(nClose + 1);
        if (!strRest.empty()) {
            // Only a port may follow the bracket: "[::1]:1080" passes, "[::1]1080" does not.
            if (strRest[0] != ':') return false;
            strPort = strRest.substr(1);
            if (!ParsePort(strPort, pnPort)) return false;
        }
        return true;
    }
    // The first colon ends the host, so an IPv6 literal without brackets is refused: "fd00::1"
    // would give the host "fd00" and the port ":1".
    const size_t nColon = s.find(':');
    *pstrHost = s.substr(0, nColon);
    if (pstrHost->empty() || pstrHost->find_first_of("[]/?#") != std::string::npos) return false;
    if (nColon != std::string::npos && !ParsePort(s.substr(nColon + 1), pnPort)) return false;
    return true;
}

// An address of 4 or 16 bytes from its text; false when the text is no IP literal.
bool ParseIPv4Bytes(const std::string& s, std::array<uint8_t, 16>* pBytes) {
    size_t nPos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t nEnd = s.find('.', nPos);
        // The last part runs to the end of the text, so a fifth number fails on its dot:
        // "1.2.3.4.5" leaves "4.5" here.
        if (i == 3) nEnd = s.size();
        if (nEnd == std::string::npos || nEnd == nPos || nEnd - nPos > 3) return false;
        int n = 0;
        for (size_t k = nPos; k < nEnd; ++k) {
            if (s[k] < '0' || s[k] > '9') return false;
            n = n * 10 + (s[k] - '0');
        }
        if (n > 255) return false;
        (*pBytes)[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
        nPos = nEnd + 1;
    }
    return true;
}

bool ParseIPv6Bytes(const std::string& s, std::array<uint8_t, 16>* pBytes) {
    if (s.find(':') == std::string::npos) return false;
    std::array<uint16_t, 8> groups{};
    // nGap is the number of groups before the "::"; it starts at 8, which stands for no "::" seen.
    size_t nGroups = 0, nGap = 8;
    size_t nPos = 0;
    // A leading "::" is taken here because the loop refuses an empty group.
    if (s.compare(0, 2, "::") == 0) {
        nGap = 0;
        nPos = 2;
    }
    while (nPos < s.size()) {
        size_t nEnd = s.find(':', nPos);
        if (nEnd == std::string::npos) nEnd = s.size();
        const std::string strGroup = s.substr(nPos, nEnd - nPos);
        if (strGroup.empty() || strGroup.size() > 4 || nGroups >= 8) return false;
        if (!std::all_of(strGroup.begin(), strGroup.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return false;
        groups[nGroups++] = static_cast<uint16_t>(std::strtoul(strGroup.c_str(), nullptr, 16));
        if (nEnd == s.size()) break;
        if (nEnd + 1 < s.size() && s[nEnd + 1] == ':') {
            // A second "::" would leave the lengths of both gaps open, so it is refused.
            if (nGap != 8) return false;
            nGap = nGroups;
            nPos = nEnd + 2;
        } else {
            nPos = nEnd + 1;
            // A single colon at the end has no group after it.
            if (nPos == s.size()) return false;
        }
    }
    // Without a gap all 8 groups must be there; with one, at most 7, so that "::" stands for at
    // least one zero group.
    if (nGap == 8 ? nGroups != 8 : nGroups > 7) return false;
    std::array<uint16_t, 8> full{};
    // Groups after the gap move to the end and the zeros between remain. "fd00::1" has two groups
    // and nGap 1, so nTail is 1: full[0] is fd00 and full[7] is 1.
    const size_t nTail = nGroups - (nGap == 8 ? nGroups : nGap);
    for (size_t i = 0; i < (nGap == 8 ? nGroups : nGap); ++i) full[i] = groups[i];
    for (size_t i = 0; i < nTail; ++i) full[8 - nTail + i] = groups[nGroups - nTail + i];
    // High byte first, so that PrefixEqual can count prefix bits from the left.
    for (size_t i = 0; i < 8; ++i) {
        (*pBytes)[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        (*pBytes)[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
    }
    return true;
}

// 4 for IPv4, 16 for IPv6, 0 for a name.
size_t ParseAddress(const std::string& s, std::array<uint8_t, 16>* pBytes) {
    // A failed IPv4 attempt may leave some bytes behind. A successful IPv6 parse overwrites all
    // 16; after a result of 0 the bytes mean nothing.
    if (ParseIPv4Bytes(s, pBytes)) return 4;
    if (ParseIPv6Bytes(s, pBytes)) return 16;
    return 0;
}

// nBits must not exceed 128, or the index would leave the arrays; EntryMatches checks that. Zero
// bits match everything.
bool PrefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, size_t nBits) {
    for (size_t i = 0; nBits > 0; ++i, nBits = nBits >= 8 ? nBits - 8 : 0) {
        // The last, partial byte keeps only its upper bits: for a /12 the first byte is compared
        // under 0xFF and the second, with 4 bits left, under 0xF0.
        const unsigned nMask = nBits >= 8 ? 0xFFu : (0xFFu << (8 - nBits)) & 0xFFu;
        if ((a[i] & nMask) != (b[i] & nMask)) return false;
    }
    return true;
}

// Expects both texts in lower case and the host without brackets or trailing dots, as
// NoProxyMatches prepares them.
bool EntryMatches(std::string strEntry, const std::string& strHost) {
    if (strEntry == "*") return true;
    std::array<uint8_t, 16> host{}, net{};
    const size_t nHostLen = ParseAddress(strHost, &host);
    if (strEntry.size() > 2 && strEntry.front() == '[' && strEntry.back() == ']')
        strEntry = strEntry.substr(1, strEntry.size() - 2);
    const size_t nSlash = strEntry.find('/');
    // A slash or an address literal selects the address rules; an entry with a slash never falls
    // through to the name rules.
    if (nSlash != std::string::npos || ParseAddress(strEntry, &net) != 0) {
        const std::string strNet = strEntry.substr(0, nSlash);
        const size_t nNetLen = ParseAddress(strNet, &net);
        // IPv4 and IPv6 never match each other, and a host name has length 0, so it matches no
        // address entry. Names are not resolved here.
        if (nNetLen == 0 || nNetLen != nHostLen) return false;
        size_t nBits = nNetLen * 8;
        if (nSlash != std::string::npos) {
            const std::string strBits = strEntry.substr(nSlash + 1);
            if (strBits.empty() || strBits.size() > 3 ||
                !std::all_of(strBits.begin(), strBits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            nBits = static_cast<size_t>(std::strtoul(strBits.c_str(), nullptr, 10));
            if (nBits > nNetLen * 8) return false;
        }
        return PrefixEqual(host, net, nBits);
    }
    // Suffix matching is for names only: the entry "3.4" must not cover the host 1.2.3.4.
    if (nHostLen != 0) return false;
    while (!strEntry.empty() && strEntry.front() == '.') strEntry.erase(0, 1);
    while (!strEntry.empty() && strEntry.back() == '.') strEntry.pop_back();
    if (strEntry.empty()) return false;
    if (strHost == strEntry) return true;
    return strHost.size() > strEntry.size() &&
           strHost.compare(strHost.size() - strEntry.size(), strEntry.size(), strEntry) == 0 &&
           strHost[strHost.size() - strEntry.size() - 1] == '.';
}

}  // namespace

const char* ProxySchemeName(ProxyScheme eScheme) {
    for (const SchemeName& s : kSchemes) {
        if (s.e == eScheme) return s.psz;
    }
    return "http";
}

// Fills a local ProxyUrl and moves it out at the end, so *pUrl is untouched on failure. A null
// pUrl only checks the text.
bool ParseProxyUrl(const std::string& strText, ProxyUrl* pUrl) {
    if (strText.empty() || HasSpaceOrControl(strText)) return false;
    ProxyUrl url;
    std::string strRest = strText;
    const size_t nSep = strRest.find("://");
    if (nSep != std::string::npos) {
        const std::string strScheme = Lower(strRest.substr(0, nSep));
        const auto it = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                     [&](const SchemeName& s) { return strScheme == s.psz; });
        if (it == std::end(kSchemes)) return false;
        url.eScheme = it->e;
        strRest = strRest.substr(nSep + 3);
    }
    if (!strRest.empty() && strRest.back() == '/') strRest.pop_back();
    if (strRest.find_first_of("/?#") != std::string::npos) return false;
    // The last "@" separates the host, so a password may contain one: "u:p@ss@host" gives user "u"
    // and password "p@ss".
    const size_t nAt = strRest.rfind('@');
    if (nAt != std::string::npos) {
        const std::string strUserInfo = strRest.substr(0, nAt);
        const size_t nColon = strUserInfo.find(':');
        url.strUser = strUserInfo.substr(0, nColon);
        if (nColon != std::string::npos) url.strPassword = strUserInfo.substr(nColon + 1);
        if (url.strUser.empty()) return false;
        strRest = strRest.substr(nAt + 1);
    }
    if (!ParseHostPort(strRest, &url.strHost, &url.nPort)) return false;
    if (pUrl) *pUrl = std::move(url);
    return true;
}

std::string MaskProxyUrl(const std::string& strText) {
    const size_t nStart = strText.find("://") == std::string::npos ? 0 : strText.find("://") + 3;
    // The search for "@" stops where the authority ends, so one in a path is not taken for the end
    // of a password.
    const size_t nEnd = strText.find_first_of("/?#", nStart);
    const size_t nAt = strText.rfind('@', nEnd == std::string::npos ? std::string::npos : nEnd);
    if (nAt == std::string::npos || nAt < nStart) return strText;
    const size_t nColon = strText.find(':', nStart);
    // A colon after the "@" belongs to the port: "user@host:3128" has no password and comes back
    // unchanged.
    if (nColon == std::string::npos || nColon > nAt) return strText;
    return strText.substr(0, nColon + 1) + "***" + strText.substr(nAt);
}

bool NoProxyMatches(const std::string& strList, const std::string& strHostIn) {
    std::string strHost = Lower(strHostIn);
    if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
    while (!strHost.empty() && strHost.back() == '.') strHost.pop_back();
    if (strHost.empty()) return false;
    const std::string strLower = Lower(strList);
    size_t nPos = 0;
    while (nPos < strLower.size()) {
        size_t nEnd = strLower.find_first_of(", \t", nPos);
        if (nEnd == std::string::npos) nEnd = strLower.size();
        // Adjacent separators, as in "a, b", give empty pieces, which are skipped.
        if (nEnd > nPos && EntryMatches(strLower.substr(nPos, nEnd - nPos), strHost)) return true;
        nPos = nEnd + 1;
    }
    return false;
}

std::string ProcessEnvironment(const char* pszName) {
    // A null result must not reach the std::string constructor, hence the test.
    const char* psz = std::getenv(pszName);
    return psz ? std::string(psz) : std::string();
}

// A variable set to empty counts as unset and the search goes on, so an empty https_proxy does not
// switch off all_proxy. The env callback must be callable.
std::string ProxyFromEnvironment(bool bSecure, const EnvLookup& env) {
    // http_proxy has no upper-case form: CGI servers put a client's "Proxy:" header in HTTP_PROXY.
    const char* const kSecure[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char* const kPlain[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    if (bSecure) {
        for (const char* psz : kSecure) {
            std::string s = env(psz);
            if (!s.empty()) return s;
        }
    } else {
        for (const char* psz : kPlain) {
            std::string s = env(psz);
            if (!s.empty()) return s;
        }
    }
    return std::string();
}

std::string NoProxyFromEnvironment(const EnvLookup& env) {
    std::string s = env("no_proxy");
    return s.empty() ? env("NO_PROXY") : s;
}

std::string ChooseProxy(const ProxySettings& settings, bool bSecure, const std::string& strHost, const EnvLookup& env) {
    std::string strProxy = settings.strProxy.empty() ? ProxyFromEnvironment(bSecure, env) : settings.strProxy;
    if (strProxy.empty()) return strProxy;
    // The two settings fall back separately: with an explicit proxy and an empty list, the
    // environment's no_proxy still applies.
    const std::string strNoProxy = settings.strNoProxy.empty() ? NoProxyFromEnvironment(env) : settings.strNoProxy;
    if (NoProxyMatches(strNoProxy, strHost)) return std::string();
    return strProxy;
}

}  // namespace Platform
