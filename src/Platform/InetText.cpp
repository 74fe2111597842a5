/*
 * Turns caller text into what an HTTP request may carry: a target is percent-encoded byte by byte,
 * and a block of header lines is split, checked and rewritten as one string per line. The check
 * for wide text converts to UTF-8 and runs the same parser, so both apply one set of rules. No
 * state is kept between calls.
 */
#include "Platform/InetText.h"

#include "Platform/Inet.h"
#include "Platform/Utf8.h"

#include <cstring>

namespace Platform {

std::string EscapeTarget(const std::string& strTarget) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string strOut;
    strOut.reserve(strTarget.size());
    for (char c : strTarget) {
        const auto ch = static_cast<unsigned char>(c);
        // The byte is compared unsigned, so UTF-8 bytes from 0x80 up are escaped too; "a b"
        // becomes "a%20b". Zero is caught by the first test, before strchr could match it as the
        // terminator.
        if (ch <= 0x20 || ch >= 0x7f || std::strchr("\"<>\\^`{|}", ch) != nullptr) {
            strOut += '%';
            strOut += kHex[ch >> 4];
            strOut += kHex[ch & 15];
        } else {
            strOut += static_cast<char>(ch);
        }
    }
    return strOut;
}

std::string TrimSpaces(const std::string& str) {
    size_t b = str.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = str.find_last_not_of(" \t");
    return str.substr(b, e - b + 1);
}

bool ParseHeaderLines(const std::string& strAll, std::vector<std::string>* pLines) {
    size_t nPos = 0;
    while (nPos <= strAll.size()) {
        size_t nEnd = strAll.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = strAll.size();
        std::string strLine = strAll.substr(nPos, nEnd - nPos);
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        nPos = nEnd + 1;
        if (strLine.empty()) continue;
        size_t nColon = strLine.find(':');
        // A line needs a name before its colon. Lines accepted before a malformed one are already
        // in pLines when false comes back.
        if (nColon == 0 || nColon == std::string::npos) return false;
        for (char c : strLine) {
            const auto ch = static_cast<unsigned char>(c);
            if (ch < 0x20 && ch != '\t') return false;
        }
        pLines->push_back(strLine.substr(0, nColon) + ": " + TrimSpaces(strLine.substr(nColon + 1)));
    }
    return true;
}

bool IsValidHeaderText(const std::wstring& strHeaders) {
    std::vector<std::string> lines;
    return ParseHeaderLines(Utf16ToUtf8(strHeaders), &lines);
}

}  // namespace Platform
