/*
 * Converts between UTF-8 bytes and wide strings that hold one code point per element. Decoding
 * walks the bytes by the length each lead byte announces, and encoding picks one to four bytes by
 * the size of the code point. Both directions share one validity test and one replacement
 * character, so bad input is replaced and not reported.
 */
#include "WideText.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsValidCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
int SequenceLength(unsigned char c) {
    if (c < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
    // leads above 0xF4 would pass 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (!IsValidCodePoint(c)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::wstring WideText::FromUtf8(const std::string& strText) {
    std::wstring out;
    out.reserve(strText.size());
    size_t i = 0;
    while (i < strText.size()) {
        const auto lead = static_cast<unsigned char>(strText[i]);
        const int len = SequenceLength(lead);
        if (len == 0 || i + static_cast<size_t>(len) > strText.size()) {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        // 0x7F >> len keeps the payload bits of the lead byte. E2 82 AC has length 3: E2 & 0x0F is
        // 2, then c becomes 0x82, then 0x20AC.
        char32_t c = len == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> len));
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(strText[i + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        // Overlong forms and surrogates are not text.
        static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < kMin[len] || !IsValidCodePoint(c)) {
            out += static_cast<wchar_t>(kReplacement);
            // Only the lead byte is skipped, so decoding restarts at the very next byte: E2 41 42
            // gives one U+FFFD and then "AB".
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string WideText::ToUtf8(const std::wstring& strText) {
    std::string out;
    out.reserve(strText.size());
    for (wchar_t w : strText) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(w)));
    return out;
}
