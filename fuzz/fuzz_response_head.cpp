// A whole response head (status line and header lines, as a server sends it) through the
// readers the engine acts on: the probe's (status, Transfer-Encoding, Content-Length,
// Content-Range, Location, Content-Disposition) and a part's (where the bytes start, the
// total). Properties: no number outside 0..2^62 is ever taken, a range taken is
// consistent, both Content-Range readers agree, a name taken is one plain name, and a
// same-server Location never leaves the server; a digest taken is one the engine can check.
#include "CZQDownloader/DigestFields.h"
#include "CZQDownloader/HttpFields.h"
#include "Platform/Curl/HttpStatusLine.h"
#include "Platform/Inet.h"
#include "Platform/InetText.h"
#include "Platform/Utf8.h"
#include "Utils/UrlText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

struct Head {
    uint32_t nStatus = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string* Find(const char* pszName) const {
        for (const auto& f : fields) {
            if (strcasecmp(f.first.c_str(), pszName) == 0) return &f.second;
        }
        return nullptr;
    }
};

// The lines as the HTTP client splits them: CR LF or LF, folded lines joined, names and
// values trimmed, lines without a colon skipped.
Head ParseHead(const std::string& strText) {
    Head head;
    size_t nPos = 0;
    bool bFirst = true;
    while (nPos < strText.size()) {
        size_t nEnd = strText.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = strText.size();
        std::string strLine = strText.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == '\n')) strLine.pop_back();
        if (bFirst) {
            head.nStatus = Platform::StatusCodeOfLine(strLine);
            bFirst = false;
            continue;
        }
        if (strLine.empty()) break;
        if ((strLine[0] == ' ' || strLine[0] == '\t') && !head.fields.empty()) {
            head.fields.back().second += " " + Platform::TrimSpaces(strLine);
            continue;
        }
        const size_t nColon = strLine.find(':');
        if (nColon == std::string::npos) continue;
        head.fields.emplace_back(Platform::TrimSpaces(strLine.substr(0, nColon)),
                                 Platform::TrimSpaces(strLine.substr(nColon + 1)));
    }
    return head;
}

void CheckLengths(const Head& head) {
    if (const std::string* p = head.Find("Content-Length")) {
        int64_t i64 = -1;
        if (ParseContentLength(Utf8ToUtf16(*p), &i64) && (i64 < 0 || i64 > kMaxBodyLength)) std::abort();
    }
    if (const std::string* p = head.Find("Content-Range")) {
        const std::wstring strValue = Utf8ToUtf16(*p);
        int64_t i64First = -1, i64Last = -1, i64Total = -1;
        if (ParseContentRange(strValue, &i64First, &i64Last, &i64Total)) {
            if (i64First < 0 || i64First > i64Last || i64Last >= i64Total || i64Total > kMaxBodyLength) std::abort();
            // The part reads the start on its own: the two readers agree on it.
            int64_t i64Start = -1;
            if (!ContentRangeStart(strValue, &i64Start) || i64Start != i64First) std::abort();
            int64_t i64TotalToo = -1;
            if (!ContentRangeTotal(strValue, &i64TotalToo) || i64TotalToo != i64Total) std::abort();
        }
    }
}

void CheckLocation(const Head& head, uint8_t nBase) {
    const std::string* p = head.Find("Location");
    if (!p || head.nStatus < 300 || head.nStatus > 399) return;
    static const wchar_t* const kBases[] = {L"http://127.0.0.1:8080/dir/file.bin", L"https://[::1]/a?b"};
    Platform::UrlComponents current;
    if (!Platform::InetCrackUrl(kBases[nBase % 2], &current)) std::abort();
    const std::wstring strLocation = Utf8ToUtf16(*p);
    const std::wstring strTarget = RedirectTarget(current, strLocation);
    if (strLocation.empty() || strLocation[0] != L'/' || (strLocation.size() > 1 && strLocation[1] == L'/')) return;
    Platform::UrlComponents next;
    if (!Platform::InetCrackUrl(strTarget, &next)) return;
    if (Platform::InetUrlOrigin(next) != Platform::InetUrlOrigin(current) || !next.strUserName.empty()) std::abort();
}

void CheckName(const Head& head) {
    const std::string* p = head.Find("Content-Disposition");
    if (!p) return;
    const std::wstring strName = ContentDispositionFileName(Utf8ToUtf16(*p));
    if (strName.empty()) return;
    const std::wstring strSafe = SafeFileName(strName);
    if (strSafe.empty() || strSafe == L"." || strSafe == L"..") std::abort();
    for (wchar_t c : strSafe) {
        if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) std::abort();
    }
}

// Credential headers given for one origin never go with the lines kept for another.
void CheckCredentials(const Head& head) {
    std::vector<std::string> lines;
    for (const auto& f : head.fields) {
        if (!f.first.empty()) lines.push_back(f.first + ": " + f.second);
    }
    const std::vector<std::string> names = Platform::ParseHeaderNames("Authorization\r\nCookie\r\nProxy-Authorization");
    for (const std::string& strLine : Platform::WithoutHeaders(lines, names)) {
        const std::string strName = Platform::TrimSpaces(strLine.substr(0, strLine.find(':')));
        for (const std::string& strDropped : names) {
            if (strName.size() == strDropped.size() && strncasecmp(strName.data(), strDropped.data(), strName.size()) == 0)
                std::abort();
        }
    }
}

// A digest taken from the head is one the engine can check: a known algorithm and a
// lower-case hex digest of its length, from the header it names.
void CheckDigests(const Head& head, uint8_t nWhole) {
    auto value = [&head](const char* pszName) {
        const std::string* p = head.Find(pszName);
        return p ? Utf8ToUtf16(*p) : std::wstring();
    };
    const std::wstring strContent = value("Content-Digest");
    StatedDigest digest;
    if (!ChooseServerDigest(value("Repr-Digest"), strContent, (nWhole & 1) != 0, value("Digest"), &digest)) return;
    Platform::DigestAlgorithm eAlgorithm;
    if (!DigestAlgorithmOf(digest.strAlgorithm, &eAlgorithm)) std::abort();
    if (digest.strHex.size() != 2 * DigestLength(digest.strAlgorithm)) std::abort();
    for (char c : digest.strHex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    if (digest.strSource == L"Content-Digest" && ((nWhole & 1) == 0 || strContent.empty())) std::abort();
    if (digest.strSource != L"Repr-Digest" && digest.strSource != L"Content-Digest" && digest.strSource != L"Digest")
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const Head head = ParseHead(std::string(reinterpret_cast<const char*>(pData), cbData));
    if (head.nStatus != 0 && (head.nStatus < 100 || head.nStatus > 999)) std::abort();
    CheckLengths(head);
    CheckLocation(head, cbData > 0 ? pData[cbData - 1] : 0);
    CheckName(head);
    CheckCredentials(head);
    CheckDigests(head, cbData > 1 ? pData[0] : 0);
    return 0;
}
