/*
 * Produces the bytes of a file that is never stored: each 8-byte word is computed from the seed
 * and its index, so a part at any offset can be made without those before it. Fill turns words
 * into bytes, and Md5Hex and MatchesFile both go through it a block at a time, which keeps memory
 * small and makes the checksum and the comparison agree with what is served. The same size and
 * seed give the same file.
 */
#include "demo/DemoContent.h"

#include "os/Digest.h"
#include "os/LocalFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kChunk = 1 << 20;

} // namespace

DemoContent::DemoContent(uint64_t nSize, uint64_t nSeed) : m_nSize(nSize), m_nSeed(nSeed) {}

// splitmix64 of the word index: random-looking, incompressible, addressable.
uint64_t DemoContent::Word(uint64_t nIndex) const {
    // The index plus one stands in for the generator's running state, so word 0 is the first
    // output for this seed. The arithmetic wraps at 64 bits.
    uint64_t z = m_nSeed + (nIndex + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void DemoContent::Fill(uint64_t nOffset, void* pBuffer, size_t cb) const {
    auto* out = static_cast<unsigned char*>(pBuffer);
    while (cb > 0) {
        const uint64_t word = Word(nOffset / 8);
        const size_t skip = static_cast<size_t>(nOffset % 8);
        // Only the first word can start in its middle. For offset 13 and 10 bytes, word 1 gives
        // its last 3 bytes, then word 2 its first 7.
        size_t take = 8 - skip;
        if (take > cb) take = cb;
        unsigned char bytes[8];
        // The low byte comes first whatever the machine's byte order, so the content is the same
        // everywhere.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
        std::memcpy(out, bytes + skip, take);
        out += take;
        nOffset += take;
        cb -= take;
    }
}

std::string DemoContent::Md5Hex() const {
    Digest md5("md5");
    if (!md5.Ok()) return std::string();
    std::vector<unsigned char> buffer(kChunk);
    for (uint64_t offset = 0; offset < m_nSize; offset += kChunk) {
        const size_t cb = static_cast<size_t>(std::min<uint64_t>(kChunk, m_nSize - offset));
        Fill(offset, buffer.data(), cb);
        if (!md5.Update(buffer.data(), cb)) return std::string();
    }
    return md5.FinalHex();
}

bool DemoContent::MatchesFile(const std::string& path, std::string& md5, std::string& error) const {
    std::string reason;
    LocalFiles::ReadHandle file = LocalFiles::OpenRead(path, reason);
    if (!file) {
        error = "cannot open " + path + ": " + reason;
        return false;
    }
    Digest digest("md5");
    if (!digest.Ok()) {
        error = "MD5 is not available";
        return false;
    }
    std::vector<unsigned char> got(kChunk);
    std::vector<unsigned char> want(kChunk);
    uint64_t offset = 0;
    for (;;) {
        const size_t n = std::fread(got.data(), 1, got.size(), file.get());
        if (n == 0) break;
        // Checked before the comparison, so surplus bytes are reported as a wrong length, not as a
        // difference.
        if (offset + n > m_nSize) {
            error = path + " is longer than the served file";
            return false;
        }
        Fill(offset, want.data(), n);
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            // offset is the start of the block just read, hence "near": the differing byte lies
            // somewhere in the n bytes from there.
            error = path + " differs from the served file near byte " + std::to_string(offset);
            return false;
        }
        digest.Update(got.data(), n);
        offset += n;
    }
    // The loop also ends on a short file, whose bytes all matched so far; only the count shows
    // that the rest is absent.
    if (offset != m_nSize) {
        error = path + " has " + std::to_string(offset) + " bytes, the served file " + std::to_string(m_nSize);
        return false;
    }
    md5 = digest.FinalHex();
    return true;
}
