// Comparisons of ASCII text (hex digests, keys) that do not depend on the locale.
#pragma once
#include <string>

class AsciiText {
public:
    static bool EqualIgnoringCase(const std::string& a, const std::string& b);
};
