/*
 * Fixes the exact results of the text helpers with tables of inputs: UTF-8 conversion, comparison
 * in UTF-16 order, date and duration texts, and integers read from text. Conversions are checked
 * in both directions, and formatted times are fed back to the parsers. Small helpers build the
 * expected wide text, so the same tables hold for 16-bit and 32-bit wchar_t, while checks that
 * need the wider type are left out on the other. The tests share no changing state and can run in
 * any order.
 */
#include "support/TestTime.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

// Taking unsigned char lets the tables write bytes such as 0xC3 without a cast, which a list of
// signed char would refuse as narrowing. The length comes from the list, so a zero byte is kept.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

SYSTEMTIME Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0) {
    return MakeTime(y, mo, d, h, mi, s, ms);
}

// One character as the platform's wide text: a surrogate pair where wchar_t is 16 bits.
std::wstring OneCharacter(uint32_t cp) {
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
        // For U+1F600, 0x1F600 - 0x10000 is 0xF600, whose upper bits are 0x3D, giving D83D; the
        // low ten bits are 0x200, giving DE00. The low half needs no subtraction, as 0x10000
        // leaves those ten bits unchanged.
        return {static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)), static_cast<wchar_t>(0xDC00 + (cp & 0x3FF))};
    }
    return std::wstring(1, static_cast<wchar_t>(cp));
}

// Values no 16-bit unit can hold: only where wchar_t is 32 bits.
constexpr bool kWideHoldsCodePoints = sizeof(wchar_t) == 4;

void ExpectTime(const SYSTEMTIME& st, std::vector<uint16_t> fields) {
    // The order follows SYSTEMTIME, so the day of the week stands before the day. Comparing whole
    // lists makes a failure print all the fields.
    const std::vector<uint16_t> actual = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                                          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
    EXPECT_EQ(actual, fields);
}

// ---- UTF-8 conversion ----

TEST(TextUtilsUtf8, GermanWordRoundTrips) {
    // Five characters in seven bytes: C3 BC and C3 9F are the two letters outside ASCII.
    const std::string utf8 = Bytes({0x47, 0x72, 0xC3, 0xBC, 0xC3, 0x9F, 0x65});
    EXPECT_EQ(Utf16ToUtf8(L"Gr\u00fc\u00dfe"), utf8);
    EXPECT_EQ(Utf8ToUtf16(utf8), L"Gr\u00fc\u00dfe");
}

TEST(TextUtilsUtf8, EncodesEveryLengthAtItsBoundaries) {
    // The cases stand on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and
    // 10000. D7FF and E000 are the neighbours of the surrogate range, and 10FFFF is the last code
    // point.
    struct Case {
        uint32_t cp;
        std::string utf8;
    } cases[] = {
        {0x00, Bytes({0x00})},
        {0x7F, Bytes({0x7F})},
        {0x80, Bytes({0xC2, 0x80})},
        {0x7FF, Bytes({0xDF, 0xBF})},
        {0x800, Bytes({0xE0, 0xA0, 0x80})},
        {0xD7FF, Bytes({0xED, 0x9F, 0xBF})},
        {0xE000, Bytes({0xEE, 0x80, 0x80})},
        {0xFFFF, Bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, Bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x1F600, Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {0x10FFFF, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        const std::wstring wide = OneCharacter(c.cp);
        EXPECT_EQ(Utf16ToUtf8(wide), c.utf8);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), wide);
    }
}

TEST(TextUtilsUtf8, ZeroCharactersInsideTheTextAreConverted) {
    // The length is given because a text built from the pointer alone would end at the zero
    // character.
    const std::wstring wide(L"a\0b", 3);
    const std::string narrow("a\0b", 3);
    EXPECT_EQ(Utf16ToUtf8(wide), narrow);
    EXPECT_EQ(Utf8ToUtf16(narrow), wide);
    EXPECT_EQ(Utf16ToUtf8(L""), "");
    EXPECT_EQ(Utf8ToUtf16(""), L"");
}

TEST(TextUtilsUtf8, InvalidWideValuesBecomeReplacementCharacter) {
    const std::string fffd = Bytes({0xEF, 0xBF, 0xBD});
    // Each unpaired unit gives one replacement character and uses up nothing else, so the "x"
    // after a lone high surrogate survives. A low before a high is no pair and gives two.
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {"lone high", std::wstring(1, static_cast<wchar_t>(0xD800)), fffd},
        {"lone low", std::wstring(1, static_cast<wchar_t>(0xDFFF)), fffd},
        {"high then letter", std::wstring{static_cast<wchar_t>(0xD83D), L'x'}, fffd + "x"},
        {"low then high", std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}, fffd + fffd},
        // Units of a pair that came in as UTF-16 still make one character.
        {"paired surrogates", std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
         Bytes({0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16ToUtf8(c.wide), c.utf8);
    }
    if (kWideHoldsCodePoints) {
        EXPECT_EQ(Utf16ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), fffd);  // above U+10FFFF
        // A value with all bits set must be handled as out of range, even where wchar_t is signed
        // and it is negative.
        EXPECT_EQ(Utf16ToUtf8(std::wstring(1, static_cast<wchar_t>(-1))), fffd);
    }
}

TEST(TextUtilsUtf8, IllFormedSequencesBecomeReplacementCharacters) {
    const wchar_t R = 0xFFFD;
    // One replacement stands for the longest start that could still have become a valid character.
    // E2 82 is such a start and gives one. E0 can't be followed by 80, so E0 80 AF gives three.
    // After a cut sequence, reading goes on at the byte that broke it: F0 9F C3 BC gives one
    // replacement and then U+00FC.
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"stray continuation", Bytes({0x80, 'a'}), {R, L'a'}},
        {"overlong slash", Bytes({0xC0, 0xAF}), {R, R}},
        {"overlong three bytes", Bytes({0xE0, 0x80, 0xAF}), {R, R, R}},
        {"overlong four bytes", Bytes({0xF0, 0x80, 0x80, 0xAF}), {R, R, R, R}},
        {"surrogate in UTF-8", Bytes({0xED, 0xA0, 0x80}), {R, R, R}},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},
        {"lead F5", Bytes({0xF5, 0x80}), {R, R}},
        {"byte FF", Bytes({0xFF}), {R}},
        {"truncated at end", Bytes({'a', 0xE2, 0x82}), {L'a', R}},
        {"truncated before ASCII", Bytes({0xE2, 0x82, 'b'}), {R, L'b'}},
        {"truncated before a lead", Bytes({0xF0, 0x9F, 0xC3, 0xBC}), {R, 0xFC}},
        {"four-byte cut to one", Bytes({0xF0}), {R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide);
    }
}

// ---- UTF-16 order ----

TEST(TextUtilsCompare, OrdersAsUtf16CodeUnits) {
    const std::wstring bmpHigh(1, static_cast<wchar_t>(0xFF5E));  // above the surrogate range
    const std::wstring astral = OneCharacter(0x1F600);  // D83D DE00 in UTF-16
    const std::wstring belowSurrogates(1, static_cast<wchar_t>(0xD7FF));
    // Each text compares below the next.
    const std::vector<std::wstring> ordered = {L"", L"K", L"a", L"ab", L"b", belowSurrogates, astral, bmpHigh};
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << " vs " << j);
            // Each text is compared with each other one in both directions and with itself. Only
            // the sign counts, and it must agree with the order of the indexes.
            const int r = CompareUtf16(ordered[i], ordered[j]);
            EXPECT_EQ(r < 0, i < j);
            EXPECT_EQ(r == 0, i == j);
            EXPECT_EQ(r > 0, i > j);
        }
    }
}

TEST(TextUtilsCompare, DistinctTextsNeverCompareEqual) {
    if (!kWideHoldsCodePoints) GTEST_SKIP() << "16-bit wide text: a surrogate pair is the character itself";
    // A raw surrogate pair has the same units as the character it encodes, but it is
    // another key.
    const std::wstring raw{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    const std::wstring cp(1, static_cast<wchar_t>(0x1F600));
    EXPECT_NE(CompareUtf16(raw, cp), 0);
    // Swapping the arguments must flip the result exactly, not just its sign.
    EXPECT_EQ(CompareUtf16(raw, cp), -CompareUtf16(cp, raw));
    // This value has no UTF-16 form. It must sort above U+FFFF and must not be equal to the
    // replacement character, or two different keys would become one.
    const std::wstring beyond(1, static_cast<wchar_t>(0x110000));
    EXPECT_GT(CompareUtf16(beyond, std::wstring(1, static_cast<wchar_t>(0xFFFF))), 0);
    EXPECT_NE(CompareUtf16(beyond, std::wstring(1, static_cast<wchar_t>(0xFFFD))), 0);
}

// ---- Date-time and duration texts ----

TEST(TextUtilsTime, FormatsDateTimeAndDuration) {
    // The zero file time is the start of 1601, which is also what the parser returns for an empty
    // text.
    EXPECT_EQ(FormatDateTime(Platform::FileTimeZero()), L"1601/01/01 00:00:00");
    EXPECT_EQ(FormatDateTime(Time(2013, 5, 7, 14, 3, 9)), L"2013/05/07 14:03:09");
    EXPECT_EQ(FormatDuration(TaskDuration{0, 0, 0}), L"00:00:00");
    EXPECT_EQ(FormatDuration(TaskDuration{0, 7, 42}), L"00:07:42");
    // Two digits are the least width for hours, not the limit.
    EXPECT_EQ(FormatDuration(TaskDuration{123, 4, 5}), L"123:04:05");
}

TEST(TextUtilsTime, WidestFieldsAreNotCutOff) {
    // Six fields of five digits and five separators make 35 characters, where an ordinary date and
    // time has 19.
    EXPECT_EQ(FormatDateTime(Time(65535, 65535, 65535, 65535, 65535, 65535)),
              L"65535/65535/65535 65535:65535:65535");
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    // The lowest value takes 11 characters with its sign, so three of them and two colons also
    // make 35.
    EXPECT_EQ(FormatDuration(TaskDuration{kMin, kMin, kMin}), L"-2147483648:-2147483648:-2147483648");
}

TEST(TextUtilsTime, ParsesDateTimeTexts) {
    // Reading starts from 1601/01/01 00:00:00 and fills in the fields from left to right. At the
    // first one that can't be read it stops, and the rest keep their starting values:
    // "2013/70000/07" keeps month 1 and day 1, although the 07 is valid. The day of the week is
    // not worked out, so it stays 1 for each date.
    struct Case {
        const char* text;
        std::vector<uint16_t> fields;  // year, month, day of week, day, hour, minute, second, ms
    } cases[] = {
        {"2013/05/07 14:03:09", {2013, 5, 1, 7, 14, 3, 9, 0}},
        {"", {1601, 1, 1, 1, 0, 0, 0, 0}},
        {"2013/05", {2013, 5, 1, 1, 0, 0, 0, 0}},
        {"2013-05-07T14:03:09", {2013, 5, 1, 7, 14, 3, 9, 0}},  // separators are not compared
        {"  2013/ 5/ 7  14:3:9 trailing", {2013, 5, 1, 7, 14, 3, 9, 0}},
        {"2013/05/07 99:99:99", {2013, 5, 1, 7, 99, 99, 99, 0}},  // no calendar check
        {"2013/05/x7 14:03:09", {2013, 5, 1, 1, 0, 0, 0, 0}},     // stops at the day
        {"2013/70000/07", {2013, 1, 1, 1, 0, 0, 0, 0}},           // above 65535: not read
        {"65535/1/1", {65535, 1, 1, 1, 0, 0, 0, 0}},
        {"2013//07", {2013, 1, 1, 1, 0, 0, 0, 0}},   // one skip, then "/" is no number
        {"-2013/05/07", {1601, 1, 1, 1, 0, 0, 0, 0}},  // unsigned: no sign
        {"2013", {2013, 1, 1, 1, 0, 0, 0, 0}},
        {"0002013/005/0007", {2013, 5, 1, 7, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectTime(ParseDateTime(c.text), c.fields);
    }
}

TEST(TextUtilsTime, ParsesDurationTexts) {
    // Unlike the date fields, these may carry a sign. As there, reading stops at the first bad
    // field: "1:x:3" keeps the hour, and the 3 is not read.
    struct Case {
        const char* text;
        int32_t h, m, s;
    } cases[] = {
        {"01:02:03", 1, 2, 3},
        {"5", 5, 0, 0},
        {"", 0, 0, 0},
        {"x:02:03", 0, 0, 0},
        {"123:04:05", 123, 4, 5},
        {"1:x:3", 1, 0, 0},
        {"-5:+6:07", -5, 6, 7},
        {"2147483647:00:00", 2147483647, 0, 0},
        {"-2147483648:00:00", std::numeric_limits<int32_t>::min(), 0, 0},
        {"2147483648:01:02", 0, 0, 0},    // out of range: not read, and reading stops
        {"-21474836480:01:02", 0, 0, 0},
        {"1:99999999999:3", 1, 0, 0},
        {" 1: 2: 3", 1, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TaskDuration d = ParseDuration(c.text);
        EXPECT_EQ(d.nHours, c.h);
        EXPECT_EQ(d.nMinutes, c.m);
        EXPECT_EQ(d.nSeconds, c.s);
    }
}

TEST(TextUtilsTime, FormattedTextsReadBack) {
    const SYSTEMTIME times[] = {Platform::FileTimeZero(), Time(2013, 5, 7, 14, 3, 9), Time(9999, 12, 31, 23, 59, 59),
                                Time(65535, 65535, 65535, 65535, 65535, 65535)};
    for (SYSTEMTIME st : times) {
        st.wDayOfWeek = 4;  // neither day of week nor milliseconds are part of the text
        st.wMilliseconds = 321;
        // The formatter gives wide text and the parser takes narrow text, so the round trip also
        // goes through the UTF-8 conversion.
        const SYSTEMTIME back = ParseDateTime(Utf16ToUtf8(FormatDateTime(st)));
        SCOPED_TRACE(st.wYear);
        ExpectTime(back, {st.wYear, st.wMonth, 1, st.wDay, st.wHour, st.wMinute, st.wSecond, 0});
    }
    // The hours cover the largest 32-bit value and a negative one, so both the width and the sign
    // must survive the round trip.
    const TaskDuration durations[] = {{0, 0, 0}, {0, 7, 42}, {123, 4, 5}, {2147483647, 59, 59}, {-3, 0, 1}};
    for (const TaskDuration& d : durations) {
        const TaskDuration back = ParseDuration(Utf16ToUtf8(FormatDuration(d)));
        SCOPED_TRACE(d.nHours);
        EXPECT_EQ(back.nHours, d.nHours);
        EXPECT_EQ(back.nMinutes, d.nMinutes);
        EXPECT_EQ(back.nSeconds, d.nSeconds);
    }
}

// ---- 64-bit integers from text ----

TEST(TextUtilsAtoI64, ReadsLeadingDecimalIntegerAndSaturates) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // The largest value and the number above it give the same result, as do the smallest and the
    // one below it, because values out of range stop at the limit. Leading zeros don't count
    // towards overflow. A sign must be followed by a digit at once, so "- 42" and "--1" give 0.
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"100", 100},
        {" 200", 200},
        {"\t\n\v\f\r 7", 7},
        {"3x", 3},
        {"", 0},
        {"x3", 0},
        {"-42", -42},
        {"+42", 42},
        {"- 42", 0},
        {"--1", 0},
        {"0000000000000000000000012", 12},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"99999999999999999999999", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"-99999999999999999999999", kMin},
        {"12 34", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AtoI64(c.text), c.value);
        // The wide version must agree on each case; the texts are ASCII, so the conversion doesn't
        // affect them.
        EXPECT_EQ(WtoI64(Utf8ToUtf16(c.text)), c.value);
    }
}

TEST(TextUtilsAtoI64, WideDigitsOutsideAsciiAreNotDigits) {
    // U+FF11 FULLWIDTH DIGIT ONE, and a value whose low byte is '1'.
    EXPECT_EQ(WtoI64(std::wstring{static_cast<wchar_t>(0xFF11)}), 0);
    // A reader that looked only at the low byte, 0x31, would return 1.
    EXPECT_EQ(WtoI64(std::wstring{static_cast<wchar_t>(0x131)}), 0);
    // The low byte of 0x132 is "2", so cutting the character down would give 42. The right answer
    // ends at the 4.
    EXPECT_EQ(WtoI64(std::wstring{L'4', static_cast<wchar_t>(0x132)}), 4);
}

}  // namespace
