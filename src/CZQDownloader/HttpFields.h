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

// The largest length or range total taken: far beyond any disk, and sums of such
// numbers stay within int64_t.
constexpr int64_t kMaxBodyLength = int64_t(1) << 62;

// A Content-Length value: one number of digits alone, or a list of the same number
// (RFC 9110 8.6), at most kMaxBodyLength; false for anything else.
bool ParseContentLength(const std::wstring& strValue, int64_t* pi64Length);

// "bytes first-last/total" with first <= last < total <= kMaxBodyLength; false for a
// total of "*", another form, or numbers that do not agree.
bool ParseContentRange(const std::wstring& strValue, int64_t* pi64First, int64_t* pi64Last, int64_t* pi64Total);

// A Location is a URI reference: a relative one resolves against the current URL.
std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation);
