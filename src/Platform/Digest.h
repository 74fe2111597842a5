// Message digests the engine checks files against: MD5 and the SHA family, from the
// system's cryptographic library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Platform {

enum class DigestAlgorithm { Md5, Sha1, Sha256, Sha512 };

class Digest {
public:
    explicit Digest(DigestAlgorithm eAlgorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the system lacks the algorithm or refused bytes.
    bool IsValid() const;
    void Update(const void* pData, size_t cbData);
    // The digest bytes; empty when not valid. The object cannot be updated afterwards.
    std::vector<uint8_t> Final();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace Platform
