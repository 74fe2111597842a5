// What a task knows beyond its one URL: further sources of the same file (mirrors) with
// the validators each one's bytes came with, the digests the file is checked against,
// and piece hashes with their tally. Part of the task record; its own lock, taken last.
#pragma once
#include "DigestFields.h"
#include "Utils/Mutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct MirrorSource {
    std::wstring strUrl;
    std::wstring strETag;
    std::wstring strLastModified;
};

struct PieceHashes {
    std::string strAlgorithm;  // "sha-256", "sha-1", "md5"; empty: none
    int64_t i64Length = 0;
    std::vector<std::string> vecHex;  // lower case
    bool empty() const { return vecHex.empty(); }
    // The count the file's size gives; a set for another size does not fit.
    bool Fits(int64_t i64FileSize) const;
};

constexpr size_t kMaxMirrors = 64;

// Reads a host's texts: LF separated URLs (http and https only, at most kMaxMirrors) and
// piece hashes. False for anything malformed.
bool ParseMirrorList(const std::wstring& strText, std::vector<std::wstring>* pUrls);
bool ParsePieceHashes(const std::wstring& strAlgorithm, uint64_t u64Length, const std::wstring& strHashes,
                      PieceHashes* pPieces);

class TaskSources {
public:
    struct Data {
        std::vector<MirrorSource> vecMirrors;
        StatedDigest hostDigest;
        StatedDigest serverDigest;
        PieceHashes pieces;
        uint32_t nPiecesRefetched = 0;
    };

    // Whole copies, for the task list and for a load.
    Data Get() const EXCLUDES(m_cs);
    void Set(const Data& data) EXCLUDES(m_cs);

    std::vector<MirrorSource> Mirrors() const EXCLUDES(m_cs);
    void SetMirrors(const std::vector<MirrorSource>& vecMirrors) EXCLUDES(m_cs);
    StatedDigest HostDigest() const EXCLUDES(m_cs);
    void SetHostDigest(const StatedDigest& digest) EXCLUDES(m_cs);
    StatedDigest ServerDigest() const EXCLUDES(m_cs);
    void SetServerDigest(const StatedDigest& digest) EXCLUDES(m_cs);
    PieceHashes Pieces() const EXCLUDES(m_cs);
    void SetPieces(const PieceHashes& pieces) EXCLUDES(m_cs);

    // What the host reads: the sources in use and those dropped since the last start.
    void SetInUse(const std::vector<std::wstring>& vecUrls) EXCLUDES(m_cs);
    void AddDropped(const std::wstring& strLine) EXCLUDES(m_cs);
    void ClearDropped() EXCLUDES(m_cs);
    void SetVerified(const std::string& strAlgorithm, const std::wstring& strSource) EXCLUDES(m_cs);

    void SetPiecesVerified(uint32_t n) { m_nPiecesVerified = n; }
    void CountRefetch() EXCLUDES(m_cs);

    // The properties of ids 300 to 308: false for another id.
    bool UInt32Prop(uint32_t nPropId, uint32_t* pdwValue) const EXCLUDES(m_cs);
    bool TextProp(uint32_t nPropId, std::wstring* pText) const EXCLUDES(m_cs);
    static bool IsUInt32Prop(uint32_t nPropId);
    static bool IsTextProp(uint32_t nPropId);

private:
    mutable Mutex m_cs;
    Data m_data GUARDED_BY(m_cs);
    std::vector<std::wstring> m_vecInUse GUARDED_BY(m_cs);
    std::wstring m_strDropped GUARDED_BY(m_cs);
    std::string m_strVerifiedAlgorithm GUARDED_BY(m_cs);
    std::wstring m_strVerifiedSource GUARDED_BY(m_cs);
    std::atomic<uint32_t> m_nPiecesVerified{0};
};
