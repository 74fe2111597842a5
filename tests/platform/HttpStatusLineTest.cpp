/*
 * Feeds well-formed and malformed status lines to StatusCodeOfLine and expects the code or 0.
 */
#include "Platform/Curl/HttpStatusLine.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatusLineTest, CodeOnlyFromAThreeDigitField) {
    // A code needs one space before it and a space or the end after it. 062 fails although it has
    // three digits, so the first may not be zero.
    const struct {
        const char* pszLine;
        uint32_t nCode;
    } kCases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 206 Partial Content\r\n", 206},
        {"HTTP/2 302", 302},
        {"HTTP/1.0 404 ", 404},
        {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1 2000 OK", 0},  // atoi would read 2000
        {"HTTP/1.1 -200 OK", 0},  // atoi would read 4294967096 as unsigned
        {"HTTP/1.1 99999999999 OK", 0},
        {"HTTP/1.1 062 Odd", 0},
        {"HTTP/1.1 20", 0},
        {"HTTP/1.1 20x OK", 0},
        {"HTTP/1.1  200 OK", 0},
        {"HTTP/1.1", 0},
        {"HTTP/", 0},
        {"Content-Length: 200", 0},
        {"", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszLine);
        EXPECT_EQ(Platform::StatusCodeOfLine(c.pszLine), c.nCode);
    }
}

}  // namespace
