// tavre-get's exit statuses. They are part of its interface (scripts test them): keep
// each number's meaning. 1 stays "a download failed" for every cause that is neither
// a checksum nor a file on this machine.
#pragma once
#include <tavre/tavre.h>

namespace ExitCodes {

constexpr int kOk = 0;
constexpr int kNetwork = 1;      // a network or HTTP failure (also any other failed download)
constexpr int kUsage = 2;        // bad command line, unusable session or CA file
constexpr int kChecksum = 3;     // a file's MD5 or SHA digest is not the expected one
constexpr int kFile = 4;         // disk or file error: a folder or file cannot be written, disk full
constexpr int kInterrupted = 130;

// The status for a download that failed with hr.
int ForFailure(HRESULT hr);

} // namespace ExitCodes
