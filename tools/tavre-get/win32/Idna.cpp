/*
 * Converts a host name to its ASCII (Punycode) form and accepts only a result that is non-empty
 * and pure ASCII.
 */
#include "os/Idna.h"

#include "win32/Win32Util.h"

#include <vector>

// The system's IDNA conversion (kernel32), given the host alone.
bool Idna::AsciiHost(const std::string& /*url*/, const std::string& host, std::string& ascii) {
    const std::wstring wide = win32::Wide(host);
    if (wide.empty()) return false;
    // The first call only measures, the second converts; with an explicit input length no
    // terminator is counted or written.
    const int cch = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    if (cch <= 0) return false;
    std::vector<wchar_t> out(static_cast<size_t>(cch));
    const int cchOut = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), out.data(), cch);
    if (cchOut <= 0) return false;
    ascii = win32::Utf8(std::wstring(out.data(), static_cast<size_t>(cchOut)));
    for (char c : ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return !ascii.empty();
}
