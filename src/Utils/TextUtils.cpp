#include "TextUtils.h"

#include "Platform/Time.h"

#include <cwchar>
#include <limits>

namespace {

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
