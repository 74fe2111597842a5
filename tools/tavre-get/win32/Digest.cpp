/*
 * Computes a hash piece by piece through CNG and returns it as lowercase hex. The constructor
 * opens a provider and a hash object, Update feeds data in, and FinalHex ends the computation. A
 * null m_pImpl is the one unusable state: after an unknown name, a failed call or FinalHex, Update
 * returns false and FinalHex an empty string.
 */
#include "os/Digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <vector>

// Cryptography API: Next Generation (bcrypt.dll), part of every Windows since Vista.
namespace {

const wchar_t* AlgorithmId(const std::string& algorithm) {
    if (algorithm == "md5") return BCRYPT_MD5_ALGORITHM;
    if (algorithm == "sha-1") return BCRYPT_SHA1_ALGORITHM;
    if (algorithm == "sha-256") return BCRYPT_SHA256_ALGORITHM;
    if (algorithm == "sha-512") return BCRYPT_SHA512_ALGORITHM;
    return nullptr;
}

}  // namespace

struct Digest::Impl {
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    ULONG cbDigest = 0;

    ~Impl() {
        // The hash object goes before the provider it was created from.
        if (hHash) BCryptDestroyHash(hHash);
        if (hAlgorithm) BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    }
};

Digest::Digest(const std::string& algorithm) {
    const wchar_t* id = AlgorithmId(algorithm);
    if (!id) return;
    // Built in a local and handed to m_pImpl only when complete; on an early return ~Impl closes
    // whatever was opened.
    auto impl = std::make_unique<Impl>();
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&impl->hAlgorithm, id, nullptr, 0))) {
        impl->hAlgorithm = nullptr;
        return;
    }
    ULONG cbResult = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(impl->hAlgorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&impl->cbDigest),
                                          sizeof impl->cbDigest, &cbResult, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(impl->hAlgorithm, &impl->hHash, nullptr, 0, nullptr, 0, 0))) {
        impl->hHash = nullptr;
        return;
    }
    m_pImpl = std::move(impl);
}

Digest::~Digest() = default;

bool Digest::Update(const void* p, size_t cb) {
    if (!m_pImpl) return false;
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(p));
    while (cb > 0) {
        // BCryptHashData takes a 32-bit length, so a larger size_t is fed in pieces: 3 GiB makes
        // three calls of 1 GiB.
        const ULONG chunk = static_cast<ULONG>(cb > (1u << 30) ? (1u << 30) : cb);
        if (!BCRYPT_SUCCESS(BCryptHashData(m_pImpl->hHash, bytes, chunk, 0))) {
            m_pImpl.reset();
            return false;
        }
        bytes += chunk;
        cb -= chunk;
    }
    return true;
}

std::string Digest::FinalHex() {
    if (!m_pImpl) return std::string();
    std::vector<UCHAR> digest(m_pImpl->cbDigest);
    const bool bOk = BCRYPT_SUCCESS(BCryptFinishHash(m_pImpl->hHash, digest.data(), m_pImpl->cbDigest, 0));
    // A finished hash object takes no more data, so it is dropped whether or not the call
    // succeeded.
    m_pImpl.reset();
    if (!bOk) return std::string();
    std::string hex;
    char byte[3];
    for (UCHAR b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}
