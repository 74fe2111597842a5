/*
 * Resolves URI references, decodes percent escapes, reads file names out of Content-Disposition
 * values and masks passwords, working on wide strings and keeping no state between calls.
 * Resolution takes both texts apart with SplitUri, chooses the target's parts, cleans merged paths
 * with RemoveDotSegments and joins the result with Compose. Escapes are gathered as raw bytes
 * before Utf8SequenceLength reads them, because one character may span several escapes; DecodeRun
 * keeps bad bytes as written, while DecodeExtValue rejects the whole value.
 * ContentDispositionFileName returns the name as the header gives it, so a name meant for disk has
 * to go through SafeFileName afterwards.
 */
#include "UrlText.h"

#include "Platform/Utf8.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// ASCII ranges rather than iswalpha, whose answer depends on the locale; schemes are ASCII.
bool IsAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The five parts of a URI reference; an absent part differs from an empty one.
struct UriParts {
    std::wstring scheme, authority, path, query, fragment;
    // "a?" sets bQuery with an empty query, and Compose then writes the "?" back. The path has no
    // flag because it is at worst empty.
    bool bScheme = false, bAuthority = false, bQuery = false, bFragment = false;
};

size_t SchemeLength(const std::wstring& str) {
    if (str.empty() || !IsAlpha(str[0])) return 0;
    size_t i = 1;
    while (i < str.size() && (IsAlpha(str[i]) || IsDigit(str[i]) || str[i] == L'+' || str[i] == L'-' || str[i] == L'.'))
        ++i;
    return i < str.size() && str[i] == L':' ? i : 0;
}

UriParts SplitUri(const std::wstring& str) {
    UriParts p;
    size_t i = 0;
    if (const size_t n = SchemeLength(str)) {
        p.bScheme = true;
        p.scheme = str.substr(0, n);
        i = n + 1;
    }
    // The colon sits at n, so i is at most str.size(); compare would throw beyond that.
    if (str.compare(i, 2, L"//") == 0) {
        p.bAuthority = true;
        // min turns npos, the largest size_t, into the end of the text.
        const size_t e = std::min(str.find_first_of(L"/?#", i + 2), str.size());
        p.authority = str.substr(i + 2, e - i - 2);
        i = e;
    }
    const size_t nPathEnd = std::min(str.find_first_of(L"?#", i), str.size());
    p.path = str.substr(i, nPathEnd - i);
    i = nPathEnd;
    if (i < str.size() && str[i] == L'?') {
        // Only "#" ends the query, so a further "?" stays part of it.
        const size_t e = std::min(str.find(L'#', i), str.size());
        p.bQuery = true;
        p.query = str.substr(i + 1, e - i - 1);
        i = e;
    }
    if (i < str.size() && str[i] == L'#') {
        p.bFragment = true;
        p.fragment = str.substr(i + 1);
    }
    return p;
}

// RFC 3986 section 5.2.4.
std::wstring RemoveDotSegments(std::wstring in) {
    std::wstring out;
    // Each pass shortens the input, so the loop ends. "/a/b/../c" moves "/a" and "/b" to the
    // output, then "/../c" becomes "/c" and takes "/b" back out, leaving "/a/c".
    while (!in.empty()) {
        if (in.compare(0, 3, L"../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, L"./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, L"/./") == 0) {
            // Two characters, not three: the second slash has to stay as the start of the next
            // segment.
            in.erase(0, 2);
        } else if (in == L"/.") {
            in = L"/";
        } else if (in.compare(0, 4, L"/../") == 0 || in == L"/..") {
            in = in.size() == 3 ? std::wstring(L"/") : in.substr(3);
            // Drops the last output segment together with its slash. With nothing left to drop the
            // output stays empty, so "/../x" becomes "/x".
            const size_t n = out.rfind(L'/');
            out.erase(n == std::wstring::npos ? 0 : n);
        } else if (in == L"." || in == L"..") {
            in.clear();
        } else {
            // The search skips a leading slash, so a segment moves with the slash before it and
            // stops short of the next one.
            const size_t n = in.find(L'/', in[0] == L'/' ? 1 : 0);
            out += in.substr(0, n);
            in.erase(0, n == std::wstring::npos ? in.size() : n);
        }
    }
    return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". An empty
// path after an authority gets a slash, or the name would run into the host.
std::wstring MergePaths(const UriParts& base, const std::wstring& strRefPath) {
    if (base.bAuthority && base.path.empty()) return L"/" + strRefPath;
    const size_t n = base.path.rfind(L'/');
    return n == std::wstring::npos ? strRefPath : base.path.substr(0, n + 1) + strRefPath;
}

std::wstring Compose(const UriParts& t) {
    std::wstring str;
    if (t.bScheme) str += t.scheme + L":";
    if (t.bAuthority) str += L"//" + t.authority;
    str += t.path;
    if (t.bQuery) str += L"?" + t.query;
    if (t.bFragment) str += L"#" + t.fragment;
    return str;
}

// Length of the valid UTF-8 sequence at the start of the bytes, or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t cb, char32_t* pcp) {
    // Read before cb is checked, so callers must pass at least one byte; both loop only while
    // bytes remain.
    const unsigned char b = p[0];
    size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
        *pcp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, cp = b & 0x07;
    } else {
        // Continuation bytes cannot start a sequence, C0 and C1 could only start overlong ones,
        // and F5 upwards would exceed U+10FFFF.
        return 0;
    }
    if (cb < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Six payload bits per continuation byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest value that needs a sequence of n bytes. E0 80 80 passes the bit tests above but
    // yields 0, below 0x800, and is refused as overlong.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *pcp = cp;
    return n;
}

// Decodes a run of escaped bytes; bytes outside a valid sequence keep their escape.
void DecodeRun(const std::vector<unsigned char>& bytes, const std::wstring& strEscaped, std::wstring* pOut) {
    // strEscaped must hold exactly three characters per byte, which puts the escape of byte i at i
    // * 3.
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes.data() + i, bytes.size() - i, &cp);
        if (n == 0) {
            *pOut += strEscaped.substr(i * 3, 3);
            // Moves on by a single byte, since a valid sequence may begin right after the bad one:
            // "%FF%41" becomes "%FFA".
            ++i;
        } else {
            AppendCodePoint(*pOut, cp);
            i += n;
        }
    }
}

// Percent-escaped bytes decoded as UTF-8 or ISO-8859-1; false for invalid UTF-8.
bool DecodeExtValue(const std::wstring& strValue, bool bUtf8, std::wstring* pOut) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < strValue.size(); ++i) {
        if (strValue[i] == L'%' && i + 2 < strValue.size() && HexValue(strValue[i + 1]) >= 0 &&
            HexValue(strValue[i + 2]) >= 0) {
            bytes.push_back(static_cast<unsigned char>(HexValue(strValue[i + 1]) * 16 + HexValue(strValue[i + 2])));
            i += 2;
        } else if (strValue[i] < 0x80) {
            bytes.push_back(static_cast<unsigned char>(strValue[i]));
        } else {
            return false;  // not an ext-value
        }
    }
    // From here a false return can leave partly decoded text in pOut, so callers may use it only
    // after true.
    pOut->clear();
    for (size_t i = 0; i < bytes.size();) {
        if (!bUtf8) {
            *pOut += static_cast<wchar_t>(bytes[i++]);
            // ISO-8859-1 byte values equal their code points, so no byte can fail here.
            continue;
        }
        char32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes.data() + i, bytes.size() - i, &cp);
        if (n == 0) return false;
        AppendCodePoint(*pOut, cp);
        i += n;
    }
    return true;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return i == a.size() && b[i] == L'\0';
}

std::wstring Trim(const std::wstring& str) {
    const size_t b = str.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return std::wstring();
    return str.substr(b, str.find_last_not_of(L" \t") - b + 1);
}

// "name=value" parameters after the disposition type; quoted values unquoted.
std::vector<std::pair<std::wstring, std::wstring>> DispositionParams(const std::wstring& strValue) {
    std::vector<std::pair<std::wstring, std::wstring>> params;
    // Jumps over the disposition type; a value without a semicolon has no parameters. At the top
    // of the loop i stands on the semicolon before the next parameter.
    size_t i = strValue.find(L';');
    while (i != std::wstring::npos && i < strValue.size()) {
        ++i;
        const size_t nEq = strValue.find_first_of(L"=;", i);
        // A piece without "=" before the next semicolon is skipped, not treated as an error.
        if (nEq == std::wstring::npos || strValue[nEq] == L';') {
            i = nEq;
            continue;
        }
        std::wstring strName = Trim(strValue.substr(i, nEq - i));
        size_t j = nEq + 1;
        while (j < strValue.size() && (strValue[j] == L' ' || strValue[j] == L'\t')) ++j;
        std::wstring strParam;
        if (j < strValue.size() && strValue[j] == L'"') {
            for (++j; j < strValue.size() && strValue[j] != L'"'; ++j) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (strValue[j] == L'\\' && j + 1 < strValue.size()) ++j;
                strParam += strValue[j];
            }
            // Searching from the closing quote keeps semicolons inside the quotes from splitting
            // the value.
            i = strValue.find(L';', j);
        } else {
            const size_t e = strValue.find(L';', j);
            strParam = Trim(strValue.substr(j, e == std::wstring::npos ? std::wstring::npos : e - j));
            i = e;
        }
        params.emplace_back(std::move(strName), std::move(strParam));
    }
    return params;
}

// charset'language'value of RFC 5987.
bool DecodeExtendedName(const std::wstring& strParam, std::wstring* pName) {
    // The language between the two quotes is ignored: "UTF-8'en'%E2%82%AC" gives the single
    // character U+20AC.
    const size_t n1 = strParam.find(L'\'');
    const size_t n2 = n1 == std::wstring::npos ? n1 : strParam.find(L'\'', n1 + 1);
    if (n2 == std::wstring::npos) return false;
    const std::wstring strCharset = strParam.substr(0, n1);
    const bool bUtf8 = EqualsNoCase(strCharset, L"utf-8");
    if (!bUtf8 && !EqualsNoCase(strCharset, L"iso-8859-1")) return false;
    return DecodeExtValue(strParam.substr(n2 + 1), bUtf8, pName);
}

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool HasUriScheme(const std::wstring& strRef) { return SchemeLength(strRef) != 0; }

std::wstring ResolveUriReference(const std::wstring& strBase, const std::wstring& strRef) {
    const UriParts base = SplitUri(strBase);
    const UriParts ref = SplitUri(strRef);
    UriParts t;
    if (ref.bScheme) {
        t = ref;
        t.path = RemoveDotSegments(ref.path);
    } else {
        if (ref.bAuthority) {
            t.bAuthority = true, t.authority = ref.authority;
            t.path = RemoveDotSegments(ref.path);
            t.bQuery = ref.bQuery, t.query = ref.query;
        } else {
            if (ref.path.empty()) {
                t.path = base.path;
                t.bQuery = ref.bQuery || base.bQuery;
                t.query = ref.bQuery ? ref.query : base.query;
            } else {
                t.path = RemoveDotSegments(ref.path[0] == L'/' ? ref.path : MergePaths(base, ref.path));
                t.bQuery = ref.bQuery, t.query = ref.query;
            }
            t.bAuthority = base.bAuthority, t.authority = base.authority;
        }
        t.bScheme = base.bScheme, t.scheme = base.scheme;
    }
    // The base's fragment is not inherited, even when the reference is empty.
    t.bFragment = ref.bFragment, t.fragment = ref.fragment;
    return Compose(t);
}

std::wstring PercentDecodeUtf8(const std::wstring& strText) {
    std::wstring strOut;
    size_t i = 0;
    while (i < strText.size()) {
        if (strText[i] != L'%' || i + 2 >= strText.size() || HexValue(strText[i + 1]) < 0 ||
            HexValue(strText[i + 2]) < 0) {
            // An incomplete escape, such as the "%" ending "100%", is copied as ordinary text.
            strOut += strText[i++];
            continue;
        }
        // A run of escapes: a sequence may span several of them.
        std::vector<unsigned char> bytes;
        const size_t nStart = i;
        while (i + 2 < strText.size() && strText[i] == L'%' && HexValue(strText[i + 1]) >= 0 &&
               HexValue(strText[i + 2]) >= 0) {
            bytes.push_back(static_cast<unsigned char>(HexValue(strText[i + 1]) * 16 + HexValue(strText[i + 2])));
            i += 3;
        }
        DecodeRun(bytes, strText.substr(nStart, i - nStart), &strOut);
    }
    return strOut;
}

// The order of the parameters does not matter. The first filename* that decodes wins; one with
// another charset or bad UTF-8 is passed over, which leaves the first plain filename as the
// answer.
std::wstring ContentDispositionFileName(const std::wstring& strValue) {
    std::wstring strPlain, strExtended;
    bool bPlain = false, bExtended = false;
    for (const auto& param : DispositionParams(strValue)) {
        if (!bExtended && EqualsNoCase(param.first, L"filename*")) {
            bExtended = DecodeExtendedName(param.second, &strExtended);
        } else if (!bPlain && EqualsNoCase(param.first, L"filename")) {
            bPlain = true;
            strPlain = param.second;
        }
    }
    if (bExtended) return strExtended;
    return bPlain ? strPlain : std::wstring();
}

// Replaces the whole name instead of dropping characters from it. The test sees the characters as
// they stand, so percent-decoding has to come before it.
std::wstring SafeFileName(const std::wstring& strName) {
    const bool bUnsafe = std::any_of(strName.begin(), strName.end(),
                                     [](wchar_t c) { return c == L'/' || c == L'\\' || IsControl(c); });
    if (bUnsafe || strName.empty() || strName == L"." || strName == L"..") return L"Unknown";
    return strName;
}

std::wstring MaskUrlPassword(const std::wstring& strUrl) {
    const size_t nSep = strUrl.find(L"://");
    if (nSep == std::wstring::npos) return strUrl;
    const size_t nAuthority = nSep + 3;
    const size_t nEnd = std::min(strUrl.find_first_of(L"/?#", nAuthority), strUrl.size());
    const size_t nAt = strUrl.rfind(L'@', nEnd == 0 ? 0 : nEnd - 1);
    if (nAt == std::wstring::npos || nAt < nAuthority) return strUrl;
    const size_t nColon = strUrl.find(L':', nAuthority);
    // A first colon behind the "@" belongs to the port, so there is no password to hide.
    if (nColon == std::wstring::npos || nColon > nAt) return strUrl;
    return strUrl.substr(0, nColon + 1) + L"***" + strUrl.substr(nAt);
}
