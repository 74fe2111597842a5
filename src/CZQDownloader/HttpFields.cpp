#include "HttpFields.h"

#include <cwctype>

bool ContentRangeStart(const std::wstring& strValue, int64_t* pi64Start) {
    size_t i = 0;
    while (i < strValue.size() && std::iswspace(strValue[i])) ++i;
    static const wchar_t kUnit[] = L"bytes";
    for (const wchar_t* p = kUnit; *p; ++p, ++i) {
        if (i >= strValue.size() || static_cast<wchar_t>(std::towlower(strValue[i])) != *p) return false;
    }
    if (i >= strValue.size() || !std::iswspace(strValue[i])) return false;
    while (i < strValue.size() && std::iswspace(strValue[i])) ++i;
    if (i >= strValue.size() || strValue[i] < L'0' || strValue[i] > L'9') return false;
    int64_t i64 = 0;
    for (; i < strValue.size() && strValue[i] >= L'0' && strValue[i] <= L'9'; ++i) {
        if (i64 > (INT64_MAX - 9) / 10) return false;
        i64 = i64 * 10 + (strValue[i] - L'0');
    }
    if (i >= strValue.size() || strValue[i] != L'-') return false;
    *pi64Start = i64;
    return true;
}

std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation) {
    if (strLocation.find(L"http") != std::wstring::npos) return strLocation;
    std::wstring strUrl = current.strScheme + L"://";
    const bool bIpv6 = current.strHostName.find(L':') != std::wstring::npos;
    strUrl += bIpv6 ? L"[" + current.strHostName + L"]" : current.strHostName;
    // Keep a written port: the server answered on it.
    if (current.nPort != 0) strUrl += L":" + std::to_wstring(current.nPort);
    return strUrl + strLocation;
}
