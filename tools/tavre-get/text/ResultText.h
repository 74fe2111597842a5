// Result codes of the engine in words, for people reading a failure line.
#pragma once
#include <tavre/tavre.h>

#include <string>

// What tavre-get reports for a download that made no progress for the stall
// timeout: the system's "timeout period expired" code (ERROR_TIMEOUT).
constexpr HRESULT kStallTimeoutResult = static_cast<HRESULT>(0x800705B4);

class ResultText {
public:
    // "MD5 mismatch", "HTTP status 404", ...; never empty.
    static std::string Describe(HRESULT hr);
    // "0xE8251003".
    static std::string Hex(HRESULT hr);
};
