/*
 * Maps a failed download's HRESULT to an exit status: listed codes first, then the 0x8007 range,
 * else kNetwork.
 */
#include "run/ExitCodes.h"

#include "text/ResultText.h"

#include <cstdint>

namespace ExitCodes {

int ForFailure(HRESULT hr) {
    switch (hr) {
    case E_MBD_MD5_MISMATCH:
        return kChecksum;
    case E_TASK_NO_DISK_SPACE:
    case E_MBD_NO_DISK_SPACE:
    case E_MBD_TEMP_FILE_FAILED:
    case E_ACCESSDENIED:
        return kFile;
    case kStallTimeoutResult:
    // This and E_INVALIDARG lie in the 0x8007 range, so unlisted they would return kFile.
    case E_OUTOFMEMORY:
    case E_INVALIDARG:
        return kNetwork;
    default:
        break;
    }
    // A part's file error carries the system's error number.
    if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) return kFile;
    return kNetwork;
}

} // namespace ExitCodes
