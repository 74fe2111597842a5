// Digests through Cryptography API: Next Generation (bcrypt.dll, every Windows since Vista).
#include "Platform/Digest.h"

#include <windows.h>

#include <bcrypt.h>

namespace Platform {

namespace {

const wchar_t* AlgorithmId(DigestAlgorithm eAlgorithm) {
    switch (eAlgorithm) {
        case DigestAlgorithm::Md5: return BCRYPT_MD5_ALGORITHM;
        case DigestAlgorithm::Sha1: return BCRYPT_SHA1_ALGORITHM;
        case DigestAlgorithm::Sha256: return BCRYPT_SHA256_ALGORITHM;
        case DigestAlgorithm::Sha512: return BCRYPT_SHA512_ALGORITHM;
    }
    return nullptr;
}

}  // namespace

struct Digest::Impl {
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    ULONG cbDigest = 0;
    bool valid = false;

    ~Impl() {
        if (hHash) BCryptDestroyHash(hHash);
        if (hAlgorithm) BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    }
};

Digest::Digest(DigestAlgorithm eAlgorithm) : m_pImpl(std::make_unique<Impl>()) {
    const wchar_t* pszId = AlgorithmId(eAlgorithm);
    if (!pszId) return;
    Impl& impl = *m_pImpl;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&impl.hAlgorithm, pszId, nullptr, 0))) {
        impl.hAlgorithm = nullptr;
        return;
    }
    ULONG cbResult = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(impl.hAlgorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&impl.cbDigest),
                                          sizeof impl.cbDigest, &cbResult, 0))) {
        return;
    }
    if (!BCRYPT_SUCCESS(BCryptCreateHash(impl.hAlgorithm, &impl.hHash, nullptr, 0, nullptr, 0, 0))) {
        impl.hHash = nullptr;
        return;
    }
    impl.valid = true;
}

Digest::~Digest() = default;

bool Digest::IsValid() const { return m_pImpl->valid; }

void Digest::Update(const void* pData, size_t cbData) {
    if (!m_pImpl->valid) return;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    while (cbData > 0) {
        const ULONG cb = static_cast<ULONG>(cbData > 0x40000000u ? 0x40000000u : cbData);
        if (!BCRYPT_SUCCESS(BCryptHashData(m_pImpl->hHash, const_cast<PUCHAR>(p), cb, 0))) {
            m_pImpl->valid = false;
            return;
        }
        p += cb;
        cbData -= cb;
    }
}

std::vector<uint8_t> Digest::Final() {
    if (!m_pImpl->valid) return {};
    m_pImpl->valid = false;
    std::vector<uint8_t> digest(m_pImpl->cbDigest);
    if (!BCRYPT_SUCCESS(BCryptFinishHash(m_pImpl->hHash, digest.data(), m_pImpl->cbDigest, 0))) return {};
    return digest;
}

}  // namespace Platform
