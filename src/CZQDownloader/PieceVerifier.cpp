/*
 * Checks pieces of a file against their expected hex digests. Check picks the pieces and collects
 * the bad ones, while Matches reads one piece in units of the shared buffer and hashes it. The
 * verifier keeps no state between checks, but each one moves the file's read position.
 */
#include "PieceVerifier.h"

#include "Platform/Digest.h"

#include <algorithm>
#include <utility>

namespace {

constexpr size_t kReadUnit = 1024 * 1024;

}  // namespace

PieceVerifier::PieceVerifier(PieceHashes pieces, int64_t i64FileSize)
    : m_pieces(std::move(pieces)), m_i64FileSize(i64FileSize), m_bUsable(m_pieces.Fits(i64FileSize)) {
    Platform::DigestAlgorithm eAlgorithm;
    if (!DigestAlgorithmOf(m_pieces.strAlgorithm, &eAlgorithm)) m_bUsable = false;
}

int64_t PieceVerifier::First(uint32_t k) const { return static_cast<int64_t>(k) * m_pieces.i64Length; }

// The last byte is inclusive, and the final piece may be short: with length 1000 and a file of
// 2500 bytes, piece 2 covers 2000 to 2499.
int64_t PieceVerifier::Last(uint32_t k) const { return std::min(First(k) + m_pieces.i64Length, m_i64FileSize) - 1; }

bool PieceVerifier::Matches(Platform::File& file, uint32_t k, std::vector<unsigned char>& buffer) const {
    Platform::DigestAlgorithm eAlgorithm;
    if (!DigestAlgorithmOf(m_pieces.strAlgorithm, &eAlgorithm) || !file.Seek(First(k))) return false;
    Platform::Digest digest(eAlgorithm);
    int64_t i64Left = Last(k) - First(k) + 1;
    while (i64Left > 0) {
        size_t cbRead = 0;
        const size_t cbWant = static_cast<size_t>(std::min<int64_t>(i64Left, static_cast<int64_t>(buffer.size())));
        // A read of zero bytes means the file ends inside the piece; without this test the loop
        // would never finish.
        if (!file.Read(buffer.data(), cbWant, &cbRead) || cbRead == 0) return false;
        digest.Update(buffer.data(), cbRead);
        i64Left -= static_cast<int64_t>(cbRead);
    }
    const std::vector<uint8_t> bytes = digest.Final();
    return !bytes.empty() && HexOf(std::string(bytes.begin(), bytes.end())) == m_pieces.vecHex[k];
}

bool PieceVerifier::Check(Platform::File& file, const std::vector<uint32_t>& vecWhich,
                          std::vector<uint32_t>* pvecBad) const {
    std::vector<uint32_t> vecAll = vecWhich;
    if (vecAll.empty()) {
        for (uint32_t k = 0; k < Count(); ++k) vecAll.push_back(k);
    }
    pvecBad->clear();
    if (!file.IsOpen()) {
        *pvecBad = vecAll;
        return false;
    }
    std::vector<unsigned char> buffer(kReadUnit);
    for (uint32_t k : vecAll) {
        // The range test comes first because Matches indexes vecHex with k unchecked. A read error
        // only marks its piece bad, and the others are still checked.
        if (k >= Count() || !Matches(file, k, buffer)) pvecBad->push_back(k);
    }
    return true;
}
