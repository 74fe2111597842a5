// One download the user asked for: a URL, and optionally the name to save it under and
// the MD5 it must have (from -o and --md5, or from out= and md5= lines of -i).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The digests of a file's pieces, in order: every piece is u64Length bytes, the last
// one the rest.
struct PieceHashes {
    std::string algorithm;  // "sha-1", "sha-256", ... (Checksum's names)
    uint64_t u64Length = 0;
    std::vector<std::string> hashes;  // lower-case hexadecimal

    bool Empty() const { return hashes.empty(); }
};

struct DownloadRequest {
    std::string url;
    std::string output;  // empty: from the URL
    std::string md5;     // 32 hex digits, or empty
    std::string checksum;  // "sha-256=HEX" of --checksum (the SHA family, checked by tavre-get), or empty
    std::string digest{};  // "sha-256=HEX" the engine checks (a Metalink's), or empty
    std::vector<std::string> mirrors{};  // further URLs of the same file, in the order to try them
    int64_t nSize = -1;                // the size the file must have; -1: unknown
    PieceHashes pieces{};              // empty: none known
};
