/*
 * Parses the mirror URLs and piece hashes that a host supplies as text, and holds one task's
 * sources, digests and piece tally behind a mutex. Getters hand out copies, so a caller never
 * holds a reference into guarded data. The block exchanged by Get and Set holds the mirrors,
 * digests, piece hashes and refetch count; the URLs in use, the dropped lines and the last
 * verified digest sit beside it and are reached by the host through the property readers.
 */
#include "TaskSources.h"

#include "Platform/Inet.h"
#include "tavre/tavre.h"

#include <cwctype>

namespace {

// The scheme is lowered before the comparison, so "HTTPS" passes as well as "https"; a URL without
// a host name is refused.
bool IsWebUrl(const std::wstring& strUrl) {
    Platform::UrlComponents components;
    if (!Platform::InetCrackUrl(strUrl, &components) || components.strHostName.empty()) return false;
    std::wstring strScheme;
    for (wchar_t c : components.strScheme) strScheme.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    return strScheme == L"http" || strScheme == L"https";
}

// Splits at LF, trims blanks, tabs and a trailing CR, and drops lines left empty: "a\r\n\n b"
// gives "a" and "b".
std::vector<std::wstring> Lines(const std::wstring& strText) {
    std::vector<std::wstring> lines;
    size_t nStart = 0;
    // Start equal to the size is still a valid substr position, reached when the text ends in LF;
    // it yields an empty line that is dropped. The last line sets the start to size + 1, which
    // ends the loop.
    while (nStart <= strText.size()) {
        size_t nEnd = strText.find(L'\n', nStart);
        if (nEnd == std::wstring::npos) nEnd = strText.size();
        std::wstring strLine = strText.substr(nStart, nEnd - nStart);
        while (!strLine.empty() && (strLine.back() == L'\r' || strLine.back() == L' ' || strLine.back() == L'\t')) {
            strLine.pop_back();
        }
        size_t nLead = 0;
        while (nLead < strLine.size() && (strLine[nLead] == L' ' || strLine[nLead] == L'\t')) ++nLead;
        if (nLead < strLine.size()) lines.push_back(strLine.substr(nLead));
        nStart = nEnd + 1;
    }
    return lines;
}

std::wstring JoinLines(const std::vector<std::wstring>& lines) {
    std::wstring s;
    for (const std::wstring& line : lines) {
        if (!s.empty()) s += L'\n';
        s += line;
    }
    return s;
}

}  // namespace

bool PieceHashes::Fits(int64_t i64FileSize) const {
    if (vecHex.empty() || i64Length <= 0 || i64FileSize <= 0) return false;
    // Rounds up, so a short last piece counts: 10 bytes in pieces of 4 give (10 + 4 - 1) / 4 = 3
    // hashes.
    const int64_t i64Count = (i64FileSize + i64Length - 1) / i64Length;
    return i64Count == static_cast<int64_t>(vecHex.size());
}

// All or nothing: one bad URL, or a 65th line, returns false and leaves *pUrls as it was. Blank
// text succeeds with an empty list, and duplicates are kept.
bool ParseMirrorList(const std::wstring& strText, std::vector<std::wstring>* pUrls) {
    std::vector<std::wstring> urls = Lines(strText);
    if (urls.size() > kMaxMirrors) return false;
    for (const std::wstring& strUrl : urls) {
        if (!IsWebUrl(strUrl)) return false;
    }
    *pUrls = std::move(urls);
    return true;
}

bool ParsePieceHashes(const std::wstring& strAlgorithm, uint64_t u64Length, const std::wstring& strHashes,
                      PieceHashes* pPieces) {
    PieceHashes pieces;
    // No algorithm means no piece hashes: the output is cleared and the length ignored, but
    // leftover hash text still makes the result false.
    if (strAlgorithm.empty()) {
        *pPieces = pieces;
        return strHashes.find_first_not_of(L" \t\r\n") == std::wstring::npos;
    }
    StatedDigest probe;
    std::string strName;
    for (wchar_t c : strAlgorithm) {
        // Checked before the cast to char, so narrowing cannot turn a wide character into a
        // different ASCII one.
        if (c <= 0 || c > 0x7E) return false;
        strName.push_back(static_cast<char>(std::towlower(static_cast<wint_t>(c))));
    }
    if (strName != "sha-256" && strName != "sha-1" && strName != "md5") return false;
    // The length must be a power of two from 16 KiB to 1 GiB. 16384 & 16383 is 0 and passes; 24576
    // & 24575 is 16384 and fails. The upper bound also keeps the later cast to int64_t exact.
    if (u64Length < 16384 || u64Length > (uint64_t(1) << 30) || (u64Length & (u64Length - 1)) != 0) return false;
    for (const std::wstring& strLine : Lines(strHashes)) {
        // The host digest reader checks the hex and its length.
        if (!ParseHostDigest(std::wstring(strName.begin(), strName.end()) + L"=" + strLine, &probe)) return false;
        pieces.vecHex.push_back(probe.strHex);
    }
    // A named algorithm needs at least one hash, so a set stored here never has a name without
    // hashes.
    if (pieces.vecHex.empty()) return false;
    pieces.strAlgorithm = strName;
    pieces.i64Length = static_cast<int64_t>(u64Length);
    *pPieces = std::move(pieces);
    return true;
}

TaskSources::Data TaskSources::Get() const {
    MutexLock lock(m_cs);
    return m_data;
}

// Replaces the whole block, the refetch count included. The in-use, dropped and verified fields
// are not part of Data and keep their values.
void TaskSources::Set(const Data& data) {
    MutexLock lock(m_cs);
    m_data = data;
}

std::vector<MirrorSource> TaskSources::Mirrors() const {
    MutexLock lock(m_cs);
    return m_data.vecMirrors;
}

void TaskSources::SetMirrors(const std::vector<MirrorSource>& vecMirrors) {
    MutexLock lock(m_cs);
    m_data.vecMirrors = vecMirrors;
}

StatedDigest TaskSources::HostDigest() const {
    MutexLock lock(m_cs);
    return m_data.hostDigest;
}

void TaskSources::SetHostDigest(const StatedDigest& digest) {
    MutexLock lock(m_cs);
    m_data.hostDigest = digest;
}

StatedDigest TaskSources::ServerDigest() const {
    MutexLock lock(m_cs);
    return m_data.serverDigest;
}

void TaskSources::SetServerDigest(const StatedDigest& digest) {
    MutexLock lock(m_cs);
    m_data.serverDigest = digest;
}

PieceHashes TaskSources::Pieces() const {
    MutexLock lock(m_cs);
    return m_data.pieces;
}

void TaskSources::SetPieces(const PieceHashes& pieces) {
    MutexLock lock(m_cs);
    m_data.pieces = pieces;
}

void TaskSources::SetInUse(const std::vector<std::wstring>& vecUrls) {
    MutexLock lock(m_cs);
    m_vecInUse = vecUrls;
}

// Lines pile up, LF separated, until ClearDropped empties them.
void TaskSources::AddDropped(const std::wstring& strLine) {
    MutexLock lock(m_cs);
    if (!m_strDropped.empty()) m_strDropped += L'\n';
    m_strDropped += strLine;
}

void TaskSources::ClearDropped() {
    MutexLock lock(m_cs);
    m_strDropped.clear();
}

void TaskSources::SetVerified(const std::string& strAlgorithm, const std::wstring& strSource) {
    MutexLock lock(m_cs);
    m_strVerifiedAlgorithm = strAlgorithm;
    m_strVerifiedSource = strSource;
}

// The count lives in m_data, so it travels with Get and Set, unlike the verified tally, which is a
// separate atomic.
void TaskSources::CountRefetch() {
    MutexLock lock(m_cs);
    ++m_data.nPiecesRefetched;
}

// These ids must match the cases of UInt32Prop, and those of IsTextProp the cases of TextProp; a
// new property has to be added in both places.
bool TaskSources::IsUInt32Prop(uint32_t nPropId) {
    return nPropId == PROP_SOURCE_COUNT || nPropId == PROP_PIECE_COUNT || nPropId == PROP_PIECES_VERIFIED ||
           nPropId == PROP_PIECES_REFETCHED;
}

bool TaskSources::IsTextProp(uint32_t nPropId) {
    return nPropId == PROP_SOURCES || nPropId == PROP_DROPPED_SOURCES || nPropId == PROP_VERIFIED_DIGEST ||
           nPropId == PROP_DIGEST_SOURCE || nPropId == PROP_SERVER_DIGEST;
}

// For an id it does not handle, returns false and leaves *pdwValue untouched.
bool TaskSources::UInt32Prop(uint32_t nPropId, uint32_t* pdwValue) const {
    MutexLock lock(m_cs);
    switch (nPropId) {
        // Before a probe has said which are in use, the task's own URL counts.
        case PROP_SOURCE_COUNT: *pdwValue = m_vecInUse.empty() ? 1u : static_cast<uint32_t>(m_vecInUse.size()); return true;
        case PROP_PIECE_COUNT: *pdwValue = static_cast<uint32_t>(m_data.pieces.vecHex.size()); return true;
        case PROP_PIECES_VERIFIED: *pdwValue = m_nPiecesVerified.load(); return true;
        case PROP_PIECES_REFETCHED: *pdwValue = m_data.nPiecesRefetched; return true;
        default: return false;
    }
}

bool TaskSources::TextProp(uint32_t nPropId, std::wstring* pText) const {
    MutexLock lock(m_cs);
    switch (nPropId) {
        case PROP_SOURCES: *pText = JoinLines(m_vecInUse); return true;
        case PROP_DROPPED_SOURCES: *pText = m_strDropped; return true;
        case PROP_VERIFIED_DIGEST: *pText = std::wstring(m_strVerifiedAlgorithm.begin(), m_strVerifiedAlgorithm.end()); return true;
        case PROP_DIGEST_SOURCE: *pText = m_strVerifiedSource; return true;
        case PROP_SERVER_DIGEST: *pText = m_data.serverDigest.Text(); return true;
        default: return false;
    }
}
