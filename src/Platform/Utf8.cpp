#include "Platform/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Well-formed UTF-8: the allowed range of the second byte depends on the lead byte
// (this rules out overlongs, surrogates and values above U+10FFFF); later bytes are
// always 80..BF. Returns the sequence length, 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead, unsigned char* pMin2, unsigned char* pMax2) {
    *pMin2 = 0x80;
    *pMax2 = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) *pMin2 = 0xA0;
        if (lead == 0xED) *pMax2 = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) *pMin2 = 0x90;
        if (lead == 0xF4) *pMax2 = 0x8F;
        return 4;
    }
    return 0;
}

// A wide unit's value (wchar_t may be signed).
uint32_t Unit(wchar_t ch) {
    return sizeof(wchar_t) == 2 ? static_cast<uint32_t>(static_cast<uint16_t>(ch)) : static_cast<uint32_t>(ch);
}

}  // namespace

std::string Utf16ToUtf8(const std::wstring& strText) {
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i) {
        uint32_t cp = Unit(strText[i]);
        if (IsHighSurrogate(cp) && i + 1 < strText.size() && IsLowSurrogate(Unit(strText[i + 1]))) {
            // A pair that came in as UTF-16 units still means one character.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Unit(strText[i + 1]) - 0xDC00);
            ++i;
        } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring Utf8ToUtf16(const std::string& strText) {
    std::wstring out;
    out.reserve(strText.size());
    const size_t n = strText.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(strText[i]);
        unsigned char min2 = 0, max2 = 0;
        const size_t len = SequenceLength(lead, &min2, &max2);
        if (len == 1) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        if (len == 0) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        uint32_t cp = lead & (0xFF >> (len + 1));
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(strText[i + k]);
            const unsigned char lo = k == 1 ? min2 : 0x80;
            const unsigned char hi = k == 1 ? max2 : 0xBF;
            if (c < lo || c > hi) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (k == len) {
            AppendCodePoint(out, cp);
        } else {
            // The longest valid beginning of a sequence becomes one U+FFFD; the byte
            // that broke it is read again as a possible lead.
            out.push_back(static_cast<wchar_t>(kReplacement));
        }
        i += k;
    }
    return out;
}

void AppendCodePoint(std::wstring& out, uint32_t cp) {
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}
