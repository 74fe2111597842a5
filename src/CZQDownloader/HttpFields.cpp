/*
 * Reads the start and the total out of a Content-Range value, and makes a redirect's Location
 * absolute against the current URL. The two parsers work apart: neither checks the range's end or
 * the number the other one reads. Both write their output only on success.
 */
#include "HttpFields.h"

#include "ConnectionHolder.h"
#include "Utils/UrlText.h"

#include <cwctype>

bool ContentRangeStart(const std::wstring& strValue, int64_t* pi64Start) {
    size_t i = 0;
    while (i < strValue.size() && std::iswspace(static_cast<wint_t>(strValue[i]))) ++i;
    static const wchar_t kUnit[] = L"bytes";
    for (const wchar_t* p = kUnit; *p; ++p, ++i) {
        if (i >= strValue.size() || static_cast<wchar_t>(std::towlower(static_cast<wint_t>(strValue[i]))) != *p) return false;
    }
    if (i >= strValue.size() || !std::iswspace(static_cast<wint_t>(strValue[i]))) return false;
    while (i < strValue.size() && std::iswspace(static_cast<wint_t>(strValue[i]))) ++i;
    if (i >= strValue.size() || strValue[i] < L'0' || strValue[i] > L'9') return false;
    int64_t i64 = 0;
    for (; i < strValue.size() && strValue[i] >= L'0' && strValue[i] <= L'9'; ++i) {
        // Tested before the multiplication, because signed overflow is undefined. The bound leaves
        // room for a digit of 9, so the few values just below INT64_MAX are refused too.
        if (i64 > (INT64_MAX - 9) / 10) return false;
        i64 = i64 * 10 + (strValue[i] - L'0');
    }
    if (i >= strValue.size() || strValue[i] != L'-') return false;
    *pi64Start = i64;
    return true;
}

namespace {

// The current URL as the connection holds it (a written port kept: the server answered on it).
std::wstring CurrentUrl(const Platform::UrlComponents& current) {
    std::wstring strUrl = current.strScheme + L"://";
    // A password without a user name still gives ":password@".
    if (!current.strUserName.empty() || !current.strPassword.empty()) {
        strUrl += current.strUserName;
        if (!current.strPassword.empty()) strUrl += L":" + current.strPassword;
        strUrl += L"@";
    }
    strUrl += HostForUrl(current.strHostName);
    // Port 0 adds nothing, which leaves the scheme's default in force.
    if (current.nPort != 0) strUrl += L":" + std::to_wstring(current.nPort);
    return strUrl + current.strUrlPath + current.strExtraInfo;
}

}  // namespace

std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation) {
    return ResolveUriReference(CurrentUrl(current), strLocation);
}

bool ContentRangeTotal(const std::wstring& strValue, int64_t* pi64Total) {
    const size_t nSlash = strValue.rfind(L'/');
    if (nSlash == std::wstring::npos) return false;
    size_t i = nSlash + 1;
    while (i < strValue.size() && std::iswspace(static_cast<wint_t>(strValue[i]))) ++i;
    if (i >= strValue.size() || strValue[i] < L'0' || strValue[i] > L'9') return false;
    int64_t i64 = 0;
    for (; i < strValue.size() && strValue[i] >= L'0' && strValue[i] <= L'9'; ++i) {
        if (i64 > (INT64_MAX - 9) / 10) return false;
        i64 = i64 * 10 + (strValue[i] - L'0');
    }
    *pi64Total = i64;
    return true;
}
