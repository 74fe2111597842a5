#include "WindowsFileName.h"

#include <cstdint>

namespace {

bool IsReserved(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'/' ||
           c == L'\\' || c == L'|' || c == L'?' || c == L'*';
}

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The part Windows compares with the device names: up to the first dot, trailing spaces
// dropped ("nul .txt" is NUL as well).
bool IsDeviceName(const std::wstring& strName) {
    std::wstring strStem = strName.substr(0, strName.find(L'.'));
    while (!strStem.empty() && strStem.back() == L' ') strStem.pop_back();
    for (wchar_t& c : strStem) c = Upper(c);
    if (strStem == L"CON" || strStem == L"PRN" || strStem == L"AUX" || strStem == L"NUL") return true;
    if (strStem.size() != 4 || (strStem.compare(0, 3, L"COM") != 0 && strStem.compare(0, 3, L"LPT") != 0)) return false;
    const wchar_t d = strStem[3];
    // Windows takes the superscript digits as device numbers too.
    return (d >= L'1' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

// UTF-16 units of one character: two for a code point above U+FFFF where wchar_t is 32 bits.
size_t Units(wchar_t c) { return (static_cast<uint32_t>(c) >> 16) != 0 ? size_t{2} : size_t{1}; }
bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

size_t UnitsOf(const std::wstring& str) {
    size_t n = 0;
    for (wchar_t c : str) n += Units(c);
    return n;
}

// The first characters of str that fit in nUnits, never half a surrogate pair.
std::wstring Head(const std::wstring& str, size_t nUnits) {
    size_t i = 0, n = 0;
    while (i < str.size() && n + Units(str[i]) <= nUnits) n += Units(str[i++]);
    if (i > 0 && i < str.size() && IsHighSurrogate(str[i - 1])) --i;
    return str.substr(0, i);
}

std::wstring Shorten(const std::wstring& strName) {
    if (UnitsOf(strName) <= kMaxWindowsNameUnits) return strName;
    constexpr size_t kMaxKeptExtension = 16;
    const size_t nDot = strName.rfind(L'.');
    std::wstring strExt = nDot == std::wstring::npos || nDot == 0 ? std::wstring() : strName.substr(nDot);
    if (UnitsOf(strExt) > kMaxKeptExtension) strExt.clear();
    const std::wstring strStem = strName.substr(0, strName.size() - strExt.size());
    return Head(strStem, kMaxWindowsNameUnits - UnitsOf(strExt)) + strExt;
}

void DropTrailingDotsAndSpaces(std::wstring* pstr) {
    while (!pstr->empty() && (pstr->back() == L'.' || pstr->back() == L' ')) pstr->pop_back();
}

}  // namespace

std::wstring WindowsFileName(const std::wstring& strName) {
    std::wstring str = strName;
    for (wchar_t& c : str) {
        if (IsReserved(c)) c = L'_';
    }
    DropTrailingDotsAndSpaces(&str);
    if (IsDeviceName(str)) str.insert(0, 1, L'_');
    str = Shorten(str);
    DropTrailingDotsAndSpaces(&str);  // a cut may end on one
    return str.empty() ? std::wstring(L"Unknown") : str;
}
