// What an add gives the engine beside AddTask's URL, MD5 and name: further URLs of the
// same file, a whole-file digest the engine checks, and piece digests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TaskSources {
    std::string url;
    std::string md5;
    std::string fileName;
    std::vector<std::string> mirrors;
    std::string digest;          // "sha-256=HEX", or empty
    std::string pieceAlgorithm;  // empty: no piece digests
    uint64_t u64PieceLength = 0;
    std::vector<std::string> pieceHashes;

    // Nothing AddTask itself cannot take.
    bool Plain() const { return mirrors.empty() && digest.empty() && pieceHashes.empty(); }
};
