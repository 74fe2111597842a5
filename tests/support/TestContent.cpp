// Generated file content: every 8-byte word is a hash of its index and the seed, so any
// byte range can be produced (or checked) without storing anything.
#include "TestHttpServer.h"

#ifdef _WIN32
#include "Platform/Md5.h"
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Turns a seed and an offset into repeatable bytes, and computes the MD5 of such a stream.
// ContentWord mixes seed and word index; ContentByte picks one byte out of a word, and ContentFill
// joins whole words with partial ones at both ends, so a range filled in pieces equals the same
// range filled at once. ContentBytes and ContentMd5 both build on ContentFill, the latter in 1 MiB
// blocks so that memory use does not grow with the size.
uint64_t ContentWord(uint32_t nSeed, uint64_t nIndex) {
    // splitmix64 finaliser: cheap, and neighbouring words look unrelated.
    uint64_t x = nIndex + (static_cast<uint64_t>(nSeed) + 1) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Little-endian store; one memcpy keeps the generator at several GB/s.
void StoreWord(uint8_t* p, uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Puts the lowest byte first on big-endian hosts too, matching the shift in ContentByte.
    w = __builtin_bswap64(w);
#endif
    memcpy(p, &w, sizeof w);
}

#ifndef _WIN32
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
#endif

}  // namespace

uint8_t ContentByte(uint32_t nSeed, uint64_t nOffset) {
    // Byte 0 of a word is its lowest: offset 10 is word 1 shifted right by 16.
    return static_cast<uint8_t>(ContentWord(nSeed, nOffset / 8) >> (8 * (nOffset % 8)));
}

void ContentFill(uint32_t nSeed, uint64_t nOffset, void* pBuffer, size_t cb) {
    uint8_t* p = static_cast<uint8_t*>(pBuffer);
    // Goes bytewise up to a word boundary. Offset 5 with 20 bytes takes 3 here, 16 as two words
    // and 1 from the tail.
    while (cb > 0 && nOffset % 8 != 0) {
        *p++ = ContentByte(nSeed, nOffset++);
        --cb;
    }
    uint64_t nIndex = nOffset / 8;
    for (; cb >= 8; cb -= 8, p += 8) StoreWord(p, ContentWord(nSeed, nIndex++));
    // The last word goes through a local array, because storing 8 bytes at p would run past the
    // caller's buffer.
    if (cb > 0) {
        uint8_t tail[8];
        StoreWord(tail, ContentWord(nSeed, nIndex));
        for (size_t i = 0; i < cb; ++i) p[i] = tail[i];
    }
}

std::string ContentBytes(uint32_t nSeed, uint64_t nOffset, size_t cb) {
    std::string out(cb, '\0');
    if (cb > 0) ContentFill(nSeed, nOffset, &out[0], cb);
    return out;
}

#ifdef _WIN32
// The Windows build has no OpenSSL: the platform's MD5 (cryptdll) computes it there.
std::string ContentMd5(uint32_t nSeed, uint64_t nSize) {
    Platform::Md5 md5;
    // Failure is reported as an empty string, not an exception.
    if (!md5.IsValid()) return std::string();
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t nDone = 0; nDone < nSize;) {
        size_t cb = static_cast<size_t>(std::min<uint64_t>(buffer.size(), nSize - nDone));
        ContentFill(nSeed, nDone, buffer.data(), cb);
        md5.Update(buffer.data(), cb);
        nDone += cb;
    }
    uint8_t digest[16];
    if (!md5.Final(digest)) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}
#else
std::string ContentMd5(uint32_t nSeed, uint64_t nSize) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string();
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t nDone = 0; nDone < nSize;) {
        size_t cb = static_cast<size_t>(std::min<uint64_t>(buffer.size(), nSize - nDone));
        ContentFill(nSeed, nDone, buffer.data(), cb);
        EVP_DigestUpdate(ctx.get(), buffer.data(), cb);
        nDone += cb;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &cbDigest) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < cbDigest; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}
#endif
