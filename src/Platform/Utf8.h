// UTF-8 <-> the platform's wide text, by hand, never through the locale. Wide text holds
// code points where wchar_t is 32 bits and UTF-16 code units where it is 16 bits; a
// surrogate pair counts as one character on both.
#pragma once
#include <cstdint>
#include <string>

// A lone surrogate or an invalid code point becomes U+FFFD.
std::string Utf16ToUtf8(const std::wstring& strText);
// Invalid UTF-8 becomes U+FFFD; a character above U+FFFF becomes a surrogate pair where
// wchar_t is 16 bits.
std::wstring Utf8ToUtf16(const std::string& strText);
// Appends one code point (U+10FFFF at most) as the platform's wide text.
void AppendCodePoint(std::wstring& strOut, uint32_t cp);
