// Text rules shared by the HTTP clients: request targets and header lines.
#pragma once
#include <cstdint>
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
// Header names, one a line (CR LF or LF separated), trimmed; empty lines skipped.
std::vector<std::string> ParseHeaderNames(const std::string& strAll);
// The "Name: value" lines without those whose name is one of the names (any case).
std::vector<std::string> WithoutHeaders(const std::vector<std::string>& lines, const std::vector<std::string>& names);
// Same scheme, host (any case) and port: where credentials given for one may go.
bool SameOrigin(bool bSecureA, const std::string& strHostA, uint16_t nPortA, bool bSecureB,
                const std::string& strHostB, uint16_t nPortB);

}  // namespace Platform
