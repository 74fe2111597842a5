/*
 * Puts result codes into words or fixed-width hexadecimal. Describe looks in a table of exact
 * codes first, then in two ranges that carry a number inside the code, and last falls back to a
 * general phrase.
 */
#include "text/ResultText.h"

#include <cstdint>
#include <cstdio>

namespace {

struct Known {
    uint32_t code;
    const char* text;
};

// Searched from the top, before the ranges: 0x8007001C reads "disk full" here and would otherwise
// become "system error 28".
const Known kKnown[] = {
    {static_cast<uint32_t>(S_OK), "success"},
    {static_cast<uint32_t>(S_FALSE), "already complete"},
    {static_cast<uint32_t>(E_MBD_MD5_MISMATCH), "MD5 mismatch"},
    {static_cast<uint32_t>(E_MBD_SERVER_FAILED), "server unreachable or probe failed"},
    {static_cast<uint32_t>(E_MBD_INIT_FAILED), "server unreachable or probe failed when starting"},
    {static_cast<uint32_t>(E_MBD_NETWORK_FAILED), "network failure"},
    {static_cast<uint32_t>(E_TASK_NO_DISK_SPACE), "not enough disk space"},
    {static_cast<uint32_t>(E_MBD_NO_DISK_SPACE), "not enough disk space"},
    {0x8007001Cu, "disk full"},
    {static_cast<uint32_t>(E_MBD_RANGES_IGNORED), "the server ignores byte ranges"},
    {static_cast<uint32_t>(E_MBD_NOTHING_TO_DOWNLOAD), "nothing to download (empty file, or already complete)"},
    {static_cast<uint32_t>(E_MBD_TEMP_FILE_FAILED), "temporary file cannot be opened"},
    {static_cast<uint32_t>(E_MBD_PART_INCOMPLETE), "a part ended early or could not be written"},
    {static_cast<uint32_t>(E_MBD_PART_PENDING), "a part has not finished"},
    {static_cast<uint32_t>(E_ACCESSDENIED), "access denied (free space unreadable or target file not creatable)"},
    {static_cast<uint32_t>(E_INVALIDARG), "invalid argument"},
    {static_cast<uint32_t>(E_OUTOFMEMORY), "out of memory"},
    {static_cast<uint32_t>(E_POINTER), "null pointer"},
    {static_cast<uint32_t>(E_ABORT), "aborted"},
    {static_cast<uint32_t>(E_FAIL), "failed"},
    {static_cast<uint32_t>(E_UNEXPECTED), "unexpected failure (file position or read)"},
    {static_cast<uint32_t>(E_NOTIMPL), "not implemented"},
    {static_cast<uint32_t>(kStallTimeoutResult), "no progress within the stall timeout"},
};

} // namespace

std::string ResultText::Describe(HRESULT hr) {
    const auto code = static_cast<uint32_t>(hr);
    for (const Known& k : kKnown) {
        if (k.code == code) return k.text;
    }
    const auto base = static_cast<uint32_t>(E_MBD_HTTP_STATUS_BASE);
    // The status is the distance from the base, so base + 404 gives "HTTP status 404"; distances
    // outside 100 to 999 fall through.
    if (code >= base + 100 && code <= base + 999) return "HTTP status " + std::to_string(code - base);
    // Failure codes that wrap a Win32 error keep it in the low 16 bits: 0x80070020 gives "system
    // error 32".
    if ((code & 0xFFFF0000u) == 0x80070000u) return "system error " + std::to_string(code & 0xFFFFu);
    // Reached by codes with no entry and no range; the sign bit alone decides between the two
    // phrases.
    return SUCCEEDED(hr) ? "success" : "unknown failure";
}

std::string ResultText::Hex(HRESULT hr) {
    // Ten characters and the terminator fit; small codes are padded, so 1 becomes "0x00000001".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(hr)));
    return buf;
}
