// Readers of the server's answer fields that the download code acts on, kept apart from
// the classes that use them so each can be tested and fuzzed alone.
#pragma once
#include "Platform/Inet.h"

#include <cstdint>
#include <string>

// The first offset of "bytes a-b/total"; false when the value has another form.
bool ContentRangeStart(const std::wstring& strValue, int64_t* pi64Start);

// A Location without "http" anywhere is a path on the current server.
std::wstring RedirectTarget(const Platform::UrlComponents& current, const std::wstring& strLocation);
