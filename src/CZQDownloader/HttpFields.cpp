/*
 * Reads numbers out of Content-Length and Content-Range values and resolves a Location against the
 * current URL. The two lenient range readers each pick one number and ignore what follows it,
 * while ParseContentLength and ParseContentRange check the whole value through ReadBounded and
 * SkipSpaces, which move the caller's index forward. The readers keep no state and write their
 * outputs only on success, so a caller's variable is unchanged on false.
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
        // Leaves room for whatever digit comes next: at or below this bound i64 * 10 + 9 still
        // fits int64_t, so the step cannot overflow.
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
    if (!current.strUserName.empty() || !current.strPassword.empty()) {
        strUrl += current.strUserName;
        if (!current.strPassword.empty()) strUrl += L":" + current.strPassword;
        strUrl += L"@";
    }
    strUrl += HostForUrl(current.strHostName);
    if (current.nPort != 0) strUrl += L":" + std::to_wstring(current.nPort);
    return strUrl + current.strUrlPath + current.strExtraInfo;
}

}  // namespace

std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation) {
    return ResolveUriReference(CurrentUrl(current), strLocation);
}

bool ContentRangeTotal(const std::wstring& strValue, int64_t* pi64Total) {
    // Only the text after the last slash is read: "bytes 0-4/10" gives 10, and a "*" there fails
    // the digit test below.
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

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Digits from *pi on, at most kMaxBodyLength; false without a digit or beyond the bound.
bool ReadBounded(const std::wstring& str, size_t* pi, int64_t* pi64) {
    size_t i = *pi;
    if (i >= str.size() || !IsDigit(str[i])) return false;
    int64_t i64 = 0;
    for (; i < str.size() && IsDigit(str[i]); ++i) {
        const int64_t nDigit = str[i] - L'0';
        // Exact for this digit: the division rounds down, so a value passes only if i64 * 10 +
        // nDigit is at most kMaxBodyLength. Testing before the multiplication also rules out
        // overflow.
        if (i64 > (kMaxBodyLength - nDigit) / 10) return false;
        i64 = i64 * 10 + nDigit;
    }
    *pi = i;
    *pi64 = i64;
    return true;
}

void SkipSpaces(const std::wstring& str, size_t* pi) {
    while (*pi < str.size() && (str[*pi] == L' ' || str[*pi] == L'\t')) ++*pi;
}

}  // namespace

bool ParseContentLength(const std::wstring& strValue, int64_t* pi64Length) {
    size_t i = 0;
    // -1 means no number read yet; ReadBounded yields no negative, so it cannot be mistaken for a
    // value.
    int64_t i64First = -1;
    for (;;) {
        SkipSpaces(strValue, &i);
        int64_t i64 = 0;
        // Runs once per list item: "5, 5" gives 5, "5, 6" fails on the mismatch, and an empty
        // value or a trailing comma fails for want of a digit.
        if (!ReadBounded(strValue, &i, &i64) || (i64First >= 0 && i64 != i64First)) return false;
        i64First = i64;
        SkipSpaces(strValue, &i);
        if (i == strValue.size()) break;
        if (strValue[i] != L',') return false;
        ++i;
    }
    *pi64Length = i64First;
    return true;
}

bool ParseContentRange(const std::wstring& strValue, int64_t* pi64First, int64_t* pi64Last, int64_t* pi64Total) {
    size_t i = 0;
    SkipSpaces(strValue, &i);
    static const wchar_t kUnit[] = L"bytes";
    for (const wchar_t* p = kUnit; *p; ++p, ++i) {
        if (i >= strValue.size() || static_cast<wchar_t>(std::towlower(static_cast<wint_t>(strValue[i]))) != *p) return false;
    }
    if (i >= strValue.size() || strValue[i] != L' ') return false;
    SkipSpaces(strValue, &i);
    int64_t i64First = 0, i64Last = 0, i64Total = 0;
    if (!ReadBounded(strValue, &i, &i64First) || i >= strValue.size() || strValue[i++] != L'-') return false;
    if (!ReadBounded(strValue, &i, &i64Last) || i >= strValue.size() || strValue[i++] != L'/') return false;
    if (!ReadBounded(strValue, &i, &i64Total)) return false;
    SkipSpaces(strValue, &i);
    // Offsets count from 0, so the last must be below the total: "bytes 0-9/10" passes, "bytes
    // 0-10/10" does not. Text left after the total also fails.
    if (i != strValue.size() || i64First > i64Last || i64Last >= i64Total) return false;
    *pi64First = i64First;
    *pi64Last = i64Last;
    *pi64Total = i64Total;
    return true;
}
