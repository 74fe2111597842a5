// Readers of the server's answer fields that the download code acts on, kept apart from
// the classes that use them so each can be tested and fuzzed alone.
#pragma once
#include "Platform/Inet.h"

#include <cstdint>
#include <string>

// The first offset of "bytes a-b/total"; false when the value has another form.
bool ContentRangeStart(const std::wstring& strValue, int64_t* pi64Start);

// The total of "bytes a-b/total"; false for "*" or another form.
bool ContentRangeTotal(const std::wstring& strValue, int64_t* pi64Total);

// A Location is a URI reference: a relative one resolves against the current URL.
std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation);
