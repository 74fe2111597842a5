/*
 * Computes a digest through OpenSSL's EVP interface, with m_pImpl as the one record of whether the
 * object can be used. The constructor sets it only once the context has been started; a failed
 * Update and any call of FinalHex drop it, after which Update returns false and FinalHex an empty
 * string.
 */
#include "os/Digest.h"

#include <openssl/evp.h>

#include <cstdio>

namespace {

const EVP_MD* MdFor(const std::string& algorithm) {
    if (algorithm == "md5") return EVP_md5();
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

} // namespace

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(const std::string& algorithm) {
    const EVP_MD* md = MdFor(algorithm);
    if (!md) return;
    auto impl = std::make_unique<Impl>();
    impl->ctx = EVP_MD_CTX_new();
    if (!impl->ctx || EVP_DigestInit_ex(impl->ctx, md, nullptr) != 1) return;
    m_pImpl = std::move(impl);
}

Digest::~Digest() = default;

bool Digest::Update(const void* p, size_t cb) {
    if (!m_pImpl) return false;
    if (EVP_DigestUpdate(m_pImpl->ctx, p, cb) == 1) return true;
    m_pImpl.reset();
    return false;
}

std::string Digest::FinalHex() {
    if (!m_pImpl) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool bOk = EVP_DigestFinal_ex(m_pImpl->ctx, digest, &len) == 1;
    m_pImpl.reset();
    if (!bOk) return std::string();
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < len; ++i) {
        // Two digits per byte, zero-padded: 0x0a gives "0a", so the 16 bytes of an MD5 give 32
        // characters. The third char holds the terminator.
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}
