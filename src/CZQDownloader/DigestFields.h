// Digests a file is checked against: one the host states ("sha-256=HEX") and the ones a
// server's answer states in Repr-Digest, Content-Digest (RFC 9530) and Digest (RFC 3230).
// Pure text readers, kept apart so they can be tested and fuzzed alone.
#pragma once
#include "Platform/Digest.h"

#include <cstddef>
#include <string>

struct StatedDigest {
    std::string strAlgorithm;  // "md5", "sha-1", "sha-256", "sha-512"
    std::string strHex;        // lower case, of the algorithm's length
    std::wstring strSource;    // "host", "Repr-Digest", "Content-Digest", "Digest"
    bool empty() const { return strHex.empty(); }
    // "sha-256=HEX", as the task list and the properties show it.
    std::wstring Text() const;
};

// The algorithm's digest length in bytes; 0 for a name the engine does not know.
size_t DigestLength(const std::string& strAlgorithm);
bool DigestAlgorithmOf(const std::string& strAlgorithm, Platform::DigestAlgorithm* peAlgorithm);

// "ALG=HEX" with a known algorithm (any case) and a digest of its length; false otherwise.
bool ParseHostDigest(const std::wstring& strText, StatedDigest* pDigest);

// The header values of one answer (empty: the answer had none). Content-Digest counts
// only when it covers the whole file (bContentIsFile: a 200 without content coding, or a
// range of the whole file). The first of Repr-Digest, Content-Digest, Digest that holds a
// digest the engine checks gives its strongest one (sha-512, sha-256, then md5 for
// Digest); a malformed field is ignored as a whole. False when none is usable.
bool ChooseServerDigest(const std::wstring& strReprDigest, const std::wstring& strContentDigest, bool bContentIsFile,
                        const std::wstring& strDigest, StatedDigest* pDigest);

// Strict base64 (RFC 4648, padding optional): false for any other character.
bool DecodeBase64(const std::string& strText, std::string* pBytes);
std::string HexOf(const std::string& strBytes);
