// UTF-8 <-> wide text. The engine's wide texts hold code points (wchar_t is 32 bits
// here), so the conversion is done by hand and never depends on the locale.
#pragma once
#include <string>

class WideText {
public:
    // Invalid UTF-8 sequences become U+FFFD.
    static std::wstring FromUtf8(const std::string& strText);
    // Code points outside Unicode and lone surrogates become U+FFFD.
    static std::string ToUtf8(const std::wstring& strText);
};
