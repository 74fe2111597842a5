// MD5 (RFC 1321) over a stream of bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Platform {

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // False when the digest engine could not be set up.
    bool IsValid() const;
    void Update(const void* pData, size_t cbData);
    // The 16 digest bytes; the object cannot be updated afterwards.
    bool Final(uint8_t abDigest[16]);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace Platform
