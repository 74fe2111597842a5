// A message digest computed piece by piece: MD5 and the SHA family, from the system's
// cryptographic library.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

class Digest {
public:
    // algorithm: "md5", "sha-1", "sha-256" or "sha-512". One the system lacks leaves the
    // object not Ok.
    explicit Digest(const std::string& algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool Ok() const { return m_pImpl != nullptr; }
    // False when the system refused the bytes (the object is then not Ok).
    bool Update(const void* p, size_t cb);
    // Lower-case hexadecimal digest of everything given; empty when not Ok. Once only.
    std::string FinalHex();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
