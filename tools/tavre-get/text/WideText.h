// UTF-8 <-> wide text, through the public C++ layer (tavre.hpp), so it never depends on
// the locale.
#pragma once
#include <string>

class WideText {
public:
    // Invalid UTF-8 sequences become U+FFFD.
    static std::wstring FromUtf8(const std::string& strText);
    // Code points outside Unicode and lone surrogates become U+FFFD.
    static std::string ToUtf8(const std::wstring& strText);
};
