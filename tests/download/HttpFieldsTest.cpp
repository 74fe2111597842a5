// The readers of Content-Length and Content-Range: only numbers a file can have, and
// ranges that agree with their totals.
#include "CZQDownloader/HttpFields.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpFields, ContentLengthIsDigitsUpTo2To62) {
    const struct {
        const wchar_t* value;
        bool bTaken;
        int64_t i64Length;
    } cases[] = {
        {L"0", true, 0},
        {L"1500", true, 1500},
        {L" 42 ", true, 42},
        {L"5, 5", true, 5},  // a list of one number repeated
        {L"4611686018427387904", true, int64_t(1) << 62},
        {L"4611686018427387905", false, 0},
        {L"9223372036854775808", false, 0},
        {L"99999999999999999999999", false, 0},
        {L"5, 6", false, 0},
        {L"-1", false, 0},
        {L"+5", false, 0},
        {L"5x", false, 0},
        {L"", false, 0},
        {L"0x10", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        int64_t i64 = -7;
        EXPECT_EQ(c.bTaken, ParseContentLength(c.value, &i64));
        if (c.bTaken) {
            EXPECT_EQ(c.i64Length, i64);
        }
    }
}

TEST(HttpFields, ContentRangeAgreesWithItsTotal) {
    const struct {
        const wchar_t* value;
        bool bTaken;
        int64_t i64First, i64Last, i64Total;
    } cases[] = {
        {L"bytes 0-1/1500", true, 0, 1, 1500},
        {L"Bytes 10-19/20", true, 10, 19, 20},
        {L"bytes 0-0/1", true, 0, 0, 1},
        {L"bytes 0-1/*", false, 0, 0, 0},
        {L"bytes 0-1/0", false, 0, 0, 0},
        {L"bytes 0-1/1", false, 0, 0, 0},
        {L"bytes 0-1/-5", false, 0, 0, 0},
        {L"bytes 5-1/10", false, 0, 0, 0},
        {L"bytes 0-1/9223372036854775808", false, 0, 0, 0},
        {L"bytes 0-1/4611686018427387905", false, 0, 0, 0},
        {L"bytes */1500", false, 0, 0, 0},
        {L"bytes 0-1", false, 0, 0, 0},
        {L"items 0-1/2", false, 0, 0, 0},
        {L"bytes 0-1/2 extra", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        int64_t a = -1, b = -1, t = -1;
        EXPECT_EQ(c.bTaken, ParseContentRange(c.value, &a, &b, &t));
        if (c.bTaken) {
            EXPECT_EQ(c.i64First, a);
            EXPECT_EQ(c.i64Last, b);
            EXPECT_EQ(c.i64Total, t);
        }
    }
}

}  // namespace
