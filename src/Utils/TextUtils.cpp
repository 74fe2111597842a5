#include "TextUtils.h"

#include "Platform/Time.h"

#include <cwchar>
#include <limits>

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

// Yields the UTF-16 code units of a wide text one by one. Values beyond U+10FFFF
// have no UTF-16 form; they come out as one unit above 0xFFFF so they sort last
// and stay distinct.
class Utf16Units {
public:
    explicit Utf16Units(const std::wstring& str) : m_str(str) {}
    bool Next(uint32_t* pUnit) {
        if (m_pendingLow) {
            *pUnit = m_pendingLow;
            m_pendingLow = 0;
            return true;
        }
        if (m_pos >= m_str.size()) return false;
        const uint32_t cp = static_cast<uint32_t>(m_str[m_pos++]);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            *pUnit = 0xD800 + ((cp - 0x10000) >> 10);
            m_pendingLow = 0xDC00 + ((cp - 0x10000) & 0x3FF);
        } else {
            *pUnit = cp;
        }
        return true;
    }

private:
    const std::wstring& m_str;
    size_t m_pos = 0;
    uint32_t m_pendingLow = 0;
};

bool IsSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One field as a stream extraction reads it: white space skipped, then decimal
// digits (with a sign only when bSigned). Fails without digits or outside [min, max].
template <typename Char>
bool ReadNumber(const std::basic_string<Char>& str, size_t* pPos, bool bSigned, int64_t min, int64_t max,
                int64_t* pValue) {
    size_t pos = *pPos;
    while (pos < str.size() && IsSpace(static_cast<uint32_t>(str[pos]))) ++pos;
    bool bNegative = false;
    if (bSigned && pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
        bNegative = str[pos] == '-';
        ++pos;
    }
    const size_t first = pos;
    int64_t value = 0;
    bool bOutOfRange = false;
    for (; pos < str.size() && str[pos] >= '0' && str[pos] <= '9'; ++pos) {
        if (value <= max + 1) value = value * 10 + (str[pos] - '0');  // stops growing once out of range
        if (value > max + (bNegative ? 1 : 0)) bOutOfRange = true;
    }
    *pPos = pos;
    if (pos == first || bOutOfRange) return false;
    value = bNegative ? -value : value;
    if (value < min || value > max) return false;
    *pValue = value;
    return true;
}

// Consumes exactly one character, whatever it is; nothing once the text has ended.
void SkipOne(const std::string& str, size_t* pPos) {
    if (*pPos < str.size()) ++*pPos;
}

template <typename Char>
int64_t ToI64(const std::basic_string<Char>& str) {
    size_t pos = 0;
    while (pos < str.size() && IsSpace(static_cast<uint32_t>(str[pos]))) ++pos;
    bool bNegative = false;
    if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
        bNegative = str[pos] == '-';
        ++pos;
    }
    // Accumulate as a negative number so INT64_MIN is reachable without overflow.
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; pos < str.size() && str[pos] >= '0' && str[pos] <= '9'; ++pos) {
        const int digit = static_cast<int>(str[pos] - '0');
        if (value < (kMin + digit) / 10) {
            return bNegative ? kMin : std::numeric_limits<int64_t>::max();
        }
        value = value * 10 - digit;
    }
    if (bNegative) return value;
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace

std::string Utf16ToUtf8(const std::wstring& strText) {
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(strText[i]);
        if (IsHighSurrogate(cp) && i + 1 < strText.size() && IsLowSurrogate(static_cast<uint32_t>(strText[i + 1]))) {
            // A pair that came in as UTF-16 units still means one character.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(strText[i + 1]) - 0xDC00);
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
            out.push_back(static_cast<wchar_t>(cp));
        } else {
            // The longest valid beginning of a sequence becomes one U+FFFD; the byte
            // that broke it is read again as a possible lead.
            out.push_back(static_cast<wchar_t>(kReplacement));
        }
        i += k;
    }
    return out;
}

int CompareUtf16(const std::wstring& a, const std::wstring& b) {
    Utf16Units ua(a), ub(b);
    for (;;) {
        uint32_t x = 0, y = 0;
        const bool bA = ua.Next(&x);
        const bool bB = ub.Next(&y);
        if (!bA || !bB) {
            if (bA != bB) return bA ? 1 : -1;
            break;
        }
        if (x != y) return x < y ? -1 : 1;
    }
    // Same units (a raw surrogate pair against the character it encodes): order by the
    // raw values so distinct texts never compare equal.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const uint32_t x = static_cast<uint32_t>(a[i]), y = static_cast<uint32_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// The buffers hold the widest values the fields can take (five digits per 16-bit field,
// eleven characters per signed 32-bit one), so nothing is ever cut off.
std::wstring FormatDateTime(const SYSTEMTIME& st) {
    wchar_t sz[64] = {};
    int n = std::swprintf(sz, 64, L"%02d/%02d/%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                          st.wMinute, st.wSecond);
    return n > 0 ? std::wstring(sz, static_cast<size_t>(n)) : std::wstring();
}

std::wstring FormatDuration(const TaskDuration& duration) {
    wchar_t sz[64] = {};
    int n = std::swprintf(sz, 64, L"%02d:%02d:%02d", duration.nHours, duration.nMinutes, duration.nSeconds);
    return n > 0 ? std::wstring(sz, static_cast<size_t>(n)) : std::wstring();
}

SYSTEMTIME ParseDateTime(const std::string& strText) {
    SYSTEMTIME st = Platform::FileTimeZero();
    uint16_t* const fields[] = {&st.wYear, &st.wMonth, &st.wDay, &st.wHour, &st.wMinute, &st.wSecond};
    size_t pos = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0) SkipOne(strText, &pos);
        int64_t value = 0;
        if (!ReadNumber(strText, &pos, false, 0, 65535, &value)) break;
        *fields[i] = static_cast<uint16_t>(value);
    }
    return st;
}

TaskDuration ParseDuration(const std::string& strText) {
    TaskDuration d{0, 0, 0};
    int32_t* const fields[] = {&d.nHours, &d.nMinutes, &d.nSeconds};
    size_t pos = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) SkipOne(strText, &pos);
        int64_t value = 0;
        if (!ReadNumber(strText, &pos, true, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), &value)) {
            break;
        }
        *fields[i] = static_cast<int32_t>(value);
    }
    return d;
}

int64_t AtoI64(const std::string& strText) { return ToI64(strText); }

int64_t WtoI64(const std::wstring& strText) { return ToI64(strText); }
