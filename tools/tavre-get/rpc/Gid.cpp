/*
 * Converts download ids to and from hexadecimal text; Parse reads back what Format writes, except
 * the all-zero text of id 0, which it refuses.
 */
#include "rpc/Gid.h"

namespace Gid {

std::string Format(DownloadId id) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (size_t i = 16; i-- > 0; id >>= 4) text[i] = kDigits[id & 0xF];
    return text;
}

bool Parse(const std::string& text, DownloadId& id) {
    if (text.empty() || text.size() > 16) return false;
    DownloadId value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
        value = (value << 4) | digit;
    }
    if (value == 0) return false;
    id = value;
    return true;
}

} // namespace Gid
