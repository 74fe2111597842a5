#include "text/WideText.h"

#include <tavre/tavre.hpp>

// The public C++ layer's conversion: one rule for hosts and tavre-get, surrogate pairs
// included where wchar_t has 16 bits.
std::wstring WideText::FromUtf8(const std::string& strText) { return tavre::Widen(strText); }

std::string WideText::ToUtf8(const std::wstring& strText) { return tavre::Narrow(strText); }
