// The status line of an HTTP response head, as libcurl hands it to the header callback.
#pragma once
#include <cstdint>
#include <string>

namespace Platform {

// The three-digit code (100 to 999) after the first space of "HTTP/x.y NNN reason" (the
// reason may be missing); 0 for a line of any other form.
uint32_t StatusCodeOfLine(const std::string& strLine);

}  // namespace Platform
