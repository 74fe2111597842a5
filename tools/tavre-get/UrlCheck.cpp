/*
 * Checks a URL by its text alone, without any network access, and returns the first problem as a
 * message or an empty string when it finds none. It works from left to right: characters, scheme,
 * then the authority, which is split into host and port.
 */
#include "UrlCheck.h"

#include <cctype>

namespace {

// The prefix must be in lower case, as only the characters of s are converted.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

bool ValidPort(const std::string& port) {
    // The length limit keeps stol within range; 99999 still converts and is then refused by the
    // range check.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

} // namespace

std::string UrlCheck::Problem(const std::string& strUrl) {
    if (strUrl.empty()) return "the URL is empty";
    for (char c : strUrl) {
        // Where char is signed, UTF-8 bytes would be negative and look like control characters
        // without this cast.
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
    // User name and password are dropped first, so a colon between them is not taken for the
    // port's.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);

    std::string host = authority;
    std::string port;
    bool bHasPort = false;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return "the URL's host is not a valid IPv6 address in brackets";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "the URL's host is not a valid IPv6 address in brackets";
            bHasPort = true;
            port = authority.substr(close + 2);
        }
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
    // bHasPort tells "host:", which is refused for its empty port, from "host", which needs none.
    if (bHasPort && !ValidPort(port)) return "the URL's port is not a number from 1 to 65535";
    return std::string();
}
