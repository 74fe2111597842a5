// The answer fields the download code acts on: the status line, Content-Range,
// Content-Length (and the Content-Range total, both read with _wtoi64 rules) and Location.
// The input is one header value (or status line) as the server could send it.
#include "CZQDownloader/HttpFields.h"
#include "Platform/Inet.h"
#include "Platform/Curl/HttpStatusLine.h"
#include "Utils/TextUtils.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void CheckStatusLine(const std::string& strLine) {
    const uint32_t nCode = Platform::StatusCodeOfLine(strLine);
    if (nCode == 0) return;
    if (nCode < 100 || nCode > 999 || strLine.compare(0, 5, "HTTP/") != 0) std::abort();
}

void CheckContentRange(const std::wstring& strValue) {
    int64_t i64Start = -1;
    if (!ContentRangeStart(strValue, &i64Start)) return;
    if (i64Start < 0 || strValue.find(L'-') == std::wstring::npos) std::abort();
    // The same offset written plainly reads back as itself.
    int64_t i64Again = -1;
    if (!ContentRangeStart(L"bytes " + std::to_wstring(i64Start) + L"-", &i64Again) || i64Again != i64Start)
        std::abort();
}

// Content-Length and the Content-Range total: the C library's strtoll is the reference
// for ASCII text (the same white space, sign and saturation rules).
void CheckNumber(const std::string& strText, const std::wstring& strWide) {
    const int64_t i64 = WtoI64(strWide);
    if (strText.find('\0') != std::string::npos) return;
    for (unsigned char ch : strText) {
        if (ch >= 0x80) return;
    }
    errno = 0;
    const long long llExpected = std::strtoll(strText.c_str(), nullptr, 10);
    if (i64 != llExpected) std::abort();
    if (AtoI64(strText) != llExpected) std::abort();
}

// A Location is a URI reference: absolute only when it starts with a scheme; a path that
// starts with a single '/' never moves the download to another server.
void CheckLocation(const std::wstring& strLocation, uint8_t nBase) {
    static const wchar_t* const kBases[] = {L"http://127.0.0.1:8080/dir/file.bin", L"https://[::1]/a?b",
                                            L"http://localhost/"};
    Platform::UrlComponents current;
    if (!Platform::InetCrackUrl(kBases[nBase % 3], &current)) std::abort();
    const std::wstring strTarget = RedirectTarget(current, strLocation);
    if (strLocation.empty() || strLocation[0] != L'/' || (strLocation.size() > 1 && strLocation[1] == L'/')) return;
    Platform::UrlComponents next;
    if (!Platform::InetCrackUrl(strTarget, &next)) return;  // e.g. a control character
    if (next.strHostName != current.strHostName || next.nPort != current.nPort ||
        next.strScheme != current.strScheme || !next.strUserName.empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string strText(reinterpret_cast<const char*>(pData), cbData);
    const std::wstring strWide = Utf8ToUtf16(strText);
    CheckStatusLine(strText);
    CheckContentRange(strWide);
    CheckNumber(strText, strWide);
    const size_t nSlash = strWide.find(L'/');
    if (nSlash != std::wstring::npos) (void)WtoI64(strWide.substr(nSlash + 1));
    CheckLocation(strWide, cbData > 0 ? pData[0] : 0);
    return 0;
}
