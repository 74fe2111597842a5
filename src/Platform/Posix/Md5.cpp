/*
 * Computes MD5 through the OpenSSL EVP interface, with the context held in Impl. A null context is
 * the one sign of failure: setup or a failed update drops it, after which IsValid and Final answer
 * false and Update does nothing.
 */
#include "Platform/Md5.h"

#include <openssl/evp.h>

namespace Platform {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

struct Md5::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
    bool finished = false;
};

Md5::Md5() : m_pImpl(std::make_unique<Impl>()) {
    m_pImpl->ctx.reset(EVP_MD_CTX_new());
    if (m_pImpl->ctx && EVP_DigestInit_ex(m_pImpl->ctx.get(), EVP_md5(), nullptr) != 1) m_pImpl->ctx.reset();
}

// Defined here, where Impl is complete; unique_ptr could not delete it from the header.
Md5::~Md5() = default;

bool Md5::IsValid() const {
    return m_pImpl->ctx != nullptr;
}

void Md5::Update(const void* pData, size_t cbData) {
    if (!m_pImpl->ctx || m_pImpl->finished || cbData == 0) return;
    // A failed update would give a digest of other bytes: the object becomes unusable.
    if (EVP_DigestUpdate(m_pImpl->ctx.get(), pData, cbData) != 1) m_pImpl->ctx.reset();
}

bool Md5::Final(uint8_t abDigest[16]) {
    if (!m_pImpl->ctx || m_pImpl->finished) return false;
    // Set before the digest is taken, so even a failed Final cannot be repeated.
    m_pImpl->finished = true;
    unsigned int cbDigest = 0;
    return EVP_DigestFinal_ex(m_pImpl->ctx.get(), abDigest, &cbDigest) == 1 && cbDigest == 16;
}

}  // namespace Platform
