#include "HttpStatusLine.h"

namespace Platform {

namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

uint32_t StatusCodeOfLine(const std::string& strLine) {
    if (strLine.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t nSpace = strLine.find(' ');
    if (nSpace == std::string::npos || strLine.size() - nSpace - 1 < 3) return 0;
    const char* p = strLine.c_str() + nSpace + 1;
    if (p[0] < '1' || p[0] > '9' || !IsDigit(p[1]) || !IsDigit(p[2])) return 0;
    // A fourth digit makes it no status code; the reason follows a space.
    if (p[3] != '\0' && p[3] != ' ' && p[3] != '\r' && p[3] != '\n') return 0;
    return static_cast<uint32_t>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
}

}  // namespace Platform
