// Piece hashes against the temporary file: piece k covers bytes k x length up to the next
// piece or the end of the file.
#pragma once
#include "TaskSources.h"
#include "Platform/File.h"

#include <cstdint>
#include <vector>

class PieceVerifier {
public:
    PieceVerifier(PieceHashes pieces, int64_t i64FileSize);

    bool Usable() const { return m_bUsable; }
    uint32_t Count() const { return static_cast<uint32_t>(m_pieces.vecHex.size()); }
    int64_t First(uint32_t k) const;
    int64_t Last(uint32_t k) const;
    // Hashes the listed pieces (all when vecWhich is empty) from the file; the bad ones go
    // to *pvecBad. False when the file could not be read (every listed piece counts as bad).
    bool Check(Platform::File& file, const std::vector<uint32_t>& vecWhich, std::vector<uint32_t>* pvecBad) const;

private:
    PieceHashes m_pieces;
    int64_t m_i64FileSize;
    bool m_bUsable;
    bool Matches(Platform::File& file, uint32_t k, std::vector<unsigned char>& buffer) const;
};
