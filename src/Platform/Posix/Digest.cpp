#include "Platform/Digest.h"

#include <openssl/evp.h>

namespace Platform {

namespace {

const EVP_MD* MdFor(DigestAlgorithm eAlgorithm) {
    switch (eAlgorithm) {
        case DigestAlgorithm::Md5: return EVP_md5();
        case DigestAlgorithm::Sha1: return EVP_sha1();
        case DigestAlgorithm::Sha256: return EVP_sha256();
        case DigestAlgorithm::Sha512: return EVP_sha512();
    }
    return nullptr;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

struct Digest::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Digest::Digest(DigestAlgorithm eAlgorithm) : m_pImpl(std::make_unique<Impl>()) {
    const EVP_MD* md = MdFor(eAlgorithm);
    m_pImpl->ctx.reset(EVP_MD_CTX_new());
    if (m_pImpl->ctx && (!md || EVP_DigestInit_ex(m_pImpl->ctx.get(), md, nullptr) != 1)) m_pImpl->ctx.reset();
}

Digest::~Digest() = default;

bool Digest::IsValid() const { return m_pImpl->ctx != nullptr; }

void Digest::Update(const void* pData, size_t cbData) {
    if (!m_pImpl->ctx || cbData == 0) return;
    if (EVP_DigestUpdate(m_pImpl->ctx.get(), pData, cbData) != 1) m_pImpl->ctx.reset();
}

std::vector<uint8_t> Digest::Final() {
    if (!m_pImpl->ctx) return {};
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int cbDigest = 0;
    const bool bOk = EVP_DigestFinal_ex(m_pImpl->ctx.get(), digest.data(), &cbDigest) == 1;
    m_pImpl->ctx.reset();
    if (!bOk) return {};
    digest.resize(cbDigest);
    return digest;
}

}  // namespace Platform
