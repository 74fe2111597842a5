// Host names with characters outside ASCII in their ASCII form (IDNA, punycode).
#pragma once
#include <string>

class Idna {
public:
    // host is the host part of url as written; ascii receives its ASCII form. False when
    // it has none. (Some converters read the host out of the whole URL themselves.)
    static bool AsciiHost(const std::string& url, const std::string& host, std::string& ascii);
};
