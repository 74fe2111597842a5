// One download the user asked for: a URL, and optionally the name to save it under and
// the MD5 it must have (from -o and --md5, or from out= and md5= lines of -i).
#pragma once
#include <string>

struct DownloadRequest {
    std::string url;
    std::string output;  // empty: from the URL
    std::string md5;     // 32 hex digits, or empty
    std::string checksum;  // "sha-256=HEX" of --checksum (the SHA family, checked by tavre-get), or empty
};
