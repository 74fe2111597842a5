// An expected digest of a downloaded file, "ALGO=HEX" on the command line. MD5 goes to
// the engine, which checks it while it finishes the file; the SHA family is checked
// here once the engine has renamed the file.
#pragma once
#include "os/Digest.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

struct ChecksumSpec {
    std::string algorithm;  // "md5", "sha-1", "sha-256", "sha-512"
    std::string hex;        // lower case, the algorithm's length

    bool Empty() const { return algorithm.empty(); }
    bool IsMd5() const { return algorithm == "md5"; }
    // "SHA-256": as people write it in a message.
    std::string DisplayName() const;
    // "sha-256=..."
    std::string Text() const { return algorithm + "=" + hex; }
};

class Checksum {
public:
    // "sha256=...", "SHA-256=..." and "sha-256=..." are the same. Empty result: parsed;
    // otherwise what is wrong.
    static std::string Parse(const std::string& text, ChecksumSpec& out);
    // The names Parse takes, for the help text: "md5, sha-1, sha-256, sha-512".
    static std::string Algorithms();
    // Lower-case hexadecimal digest of the file. progress counts the bytes read;
    // cancel ends the reading early (false, error "cancelled").
    static bool OfFile(const std::string& path, const std::string& algorithm, std::string& hex, std::string& error,
                       std::atomic<int64_t>* progress = nullptr, const std::atomic<bool>* cancel = nullptr);
    // The same, digest already holding the bytes before the file's position.
    static bool OfRest(std::FILE* file, const std::string& path, Digest& digest, std::string& hex,
                       std::string& error, std::atomic<int64_t>* progress = nullptr,
                       const std::atomic<bool>* cancel = nullptr);
};
