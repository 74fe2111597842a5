// What a Metalink document (RFC 5854, or the older version 3) says about one file, as
// read, before any of it is trusted: names and URLs are checked where they are used
// (MetalinkRequests).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct MetalinkUrl {
    std::string url;
    uint32_t nPriority = 999999;  // 1 is tried first
    std::string location;         // ISO 3166-1 country code, or empty
};

struct MetalinkHash {
    std::string type;  // as written: "sha-256", "sha1", "md5", ...
    std::string hex;
};

struct MetalinkPieces {
    std::string type;             // as written
    uint64_t u64Length = 0;       // bytes per piece; the last one may be shorter
    std::vector<std::string> hashes;
};

struct MetalinkFile {
    std::string name;
    int64_t nSize = -1;  // -1: not given
    std::vector<MetalinkUrl> urls;  // in document order
    std::vector<MetalinkHash> hashes;
    std::vector<MetalinkPieces> pieces;
};
