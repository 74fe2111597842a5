/*
 * Checks http and https URLs, turns them into the form to download and hides passwords for
 * display. Problem works on the text alone and cuts out the authority itself; Prepare calls it
 * first, then uses FindAuthority to locate the host and replace it with its ASCII form. Masked
 * uses the same positions but does not call Problem, so it also takes URLs that Problem refuses.
 */
#include "run/UrlCheck.h"

#include "os/Idna.h"

#include <cctype>

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        // Only s is lowered, so prefix must be given in lower case.
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

bool ValidPort(const std::string& port) {
    // At most five digits keep std::stol from overflowing, and the digit test keeps out signs and
    // blanks that it would accept. "00080" passes as 80, "99999" fails the range.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

// Where the authority of an http(s) URL lies: [begin, end), and its host inside it.
struct Authority {
    size_t nBegin = 0;
    size_t nEnd = 0;
    size_t nHostBegin = 0;
    size_t nHostEnd = 0;
};

bool FindAuthority(const std::string& url, Authority& a) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    a.nBegin = sep + 3;
    a.nEnd = url.find_first_of("/?#", a.nBegin);
    if (a.nEnd == std::string::npos) a.nEnd = url.size();
    const size_t at = url.rfind('@', a.nEnd == 0 ? 0 : a.nEnd - 1);
    a.nHostBegin = at != std::string::npos && at >= a.nBegin ? at + 1 : a.nBegin;
    a.nHostEnd = a.nEnd;
    // The colons inside a bracketed address are not port separators; the host of "[::1]:80" is
    // "[::1]", brackets included.
    if (a.nHostBegin < a.nEnd && url[a.nHostBegin] == '[') {
        const size_t close = url.find(']', a.nHostBegin);
        if (close != std::string::npos && close < a.nEnd) a.nHostEnd = close + 1;
    } else {
        const size_t colon = url.rfind(':', a.nEnd - 1);
        if (colon != std::string::npos && colon >= a.nHostBegin) a.nHostEnd = colon;
    }
    return true;
}

bool IsAscii(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

size_t CodePoints(const std::string& s) {
    size_t n = 0;
    for (char c : s) {
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter adds one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

} // namespace

std::string UrlCheck::Prepare(const std::string& strUrl, std::string& out) {
    std::string problem = Problem(strUrl);
    if (!problem.empty()) return problem;
    out = strUrl;
    Authority a;
    if (FindAuthority(strUrl, a)) {
        const std::string host = strUrl.substr(a.nHostBegin, a.nHostEnd - a.nHostBegin);
        if (!IsAscii(host)) {
            std::string ascii;
            if (!Idna::AsciiHost(strUrl, host, ascii))
                return "the host name '" + host + "' cannot be converted to ASCII (IDNA)";
            out = strUrl.substr(0, a.nHostBegin) + ascii + strUrl.substr(a.nHostEnd);
        }
    }
    // Counted after the conversion, because the ASCII form of a host can be longer. By now out is
    // already written, so it is valid only with an empty result.
    if (CodePoints(out) > kMaxUrlChars)
        return "the URL is longer than " + std::to_string(kMaxUrlChars) + " characters";
    return std::string();
}

std::string UrlCheck::Masked(const std::string& strUrl) {
    Authority a;
    if (!FindAuthority(strUrl, a) || a.nHostBegin == a.nBegin) return strUrl;
    const size_t at = a.nHostBegin - 1;
    const size_t colon = strUrl.find(':', a.nBegin);
    if (colon == std::string::npos || colon >= at) return strUrl;
    return strUrl.substr(0, colon + 1) + "***" + strUrl.substr(at);
}

std::string UrlCheck::Problem(const std::string& strUrl) {
    if (strUrl.empty()) return "the URL is empty";
    for (char c : strUrl) {
        // Where char is signed, bytes from 0x80 up would be negative and be refused as control
        // characters without the cast; they must pass so that Prepare can convert the host.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return "the URL holds a blank or a control character (write it as %20 etc.)";
    }
    size_t nSchemeEnd = 0;
    if (StartsWithNoCase(strUrl, "http://")) {
        nSchemeEnd = 7;
    } else if (StartsWithNoCase(strUrl, "https://")) {
        nSchemeEnd = 8;
    } else {
        return "only http:// and https:// URLs can be downloaded";
    }
    const size_t nAuthorityEnd = strUrl.find_first_of("/?#", nSchemeEnd);
    const size_t nAuthorityLength = nAuthorityEnd == std::string::npos ? std::string::npos : nAuthorityEnd - nSchemeEnd;
    std::string authority = strUrl.substr(nSchemeEnd, nAuthorityLength);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);

    std::string host = authority;
    std::string port;
    bool bHasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return "the URL's host is not a valid IPv6 address in brackets";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "the URL's host is not a valid IPv6 address in brackets";
            bHasPort = true;
            port = authority.substr(close + 2);
        }
        // Empty brackets "[]" name no host.
        if (host.size() <= 2) host.clear();
    } else {
        const size_t colon = authority.rfind(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            bHasPort = true;
        }
    }
    if (host.empty()) return "the URL names no host";
    // bHasPort tells "host:" from "host": the first has an empty port and is refused, the second
    // needs none.
    if (bHasPort && !ValidPort(port)) return "the URL's port is not a number from 1 to 65535";
    return std::string();
}
