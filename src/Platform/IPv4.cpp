#include "Platform/Net.h"

#include <cstring>

namespace Platform {

bool ParseIPv4(const std::string& strAddress, uint32_t* pdwAddress) {
    // Dotted decimal only: four numbers 0-255 without leading zeros (no octal, hex or
    // short forms, which inet_addr would read differently).
    uint32_t dwHost = 0;
    size_t nPos = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (nPos >= strAddress.size() || strAddress[nPos] != '.') return false;
            ++nPos;
        }
        size_t nStart = nPos;
        uint32_t n = 0;
        while (nPos < strAddress.size() && nPos - nStart < 4 && strAddress[nPos] >= '0' && strAddress[nPos] <= '9') {
            n = n * 10 + static_cast<uint32_t>(strAddress[nPos] - '0');
            ++nPos;
        }
        size_t cDigits = nPos - nStart;
        if (cDigits == 0 || cDigits > 3 || n > 255 || (cDigits > 1 && strAddress[nStart] == '0')) return false;
        dwHost = dwHost << 8 | n;
    }
    if (nPos != strAddress.size()) return false;
    if (pdwAddress) {
        // Network order: the first number in the first byte in memory.
        const uint8_t abBytes[4] = {static_cast<uint8_t>(dwHost >> 24), static_cast<uint8_t>(dwHost >> 16),
                                    static_cast<uint8_t>(dwHost >> 8), static_cast<uint8_t>(dwHost)};
        std::memcpy(pdwAddress, abBytes, sizeof(abBytes));
    }
    return true;
}

}  // namespace Platform
