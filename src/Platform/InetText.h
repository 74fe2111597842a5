// Text rules shared by the HTTP clients: request targets and header lines.
#pragma once
#include <string>
#include <vector>

namespace Platform {

// Bytes that may not stand in a request target go out percent-encoded; everything
// else (including '%' escapes the caller wrote) is sent as written.
std::string EscapeTarget(const std::string& strTarget);
// Without leading and trailing spaces and tabs.
std::string TrimSpaces(const std::string& str);
// "Name: value" lines (LF or CR LF separated) normalised; false for a malformed line.
bool ParseHeaderLines(const std::string& strAll, std::vector<std::string>* pLines);

}  // namespace Platform
