// Piece hashes: before the rename every piece of the temporary file is hashed; a bad
// piece is discarded and fetched again, from another source when the task has one.
#include "MultiBlockDownloader.h"

#include "HttpFields.h"
#include "PieceVerifier.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <map>
#include <set>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kPieces[] = L"MultiBlockDownloader::CheckPieces";

// Rounds of fetching bad pieces again before the download counts as corrupt.
constexpr int kPieceRounds = 5;
constexpr uint32_t kPieceFlags = Platform::INET_FLAG_EXISTING_CONNECT | Platform::INET_FLAG_NO_CACHE_WRITE |
                                 Platform::INET_FLAG_NO_AUTO_REDIRECT | Platform::INET_FLAG_NO_COOKIES;
constexpr size_t kPieceReadUnit = 64 * 1024;

struct RequestCloser {
    std::atomic<HINTERNET>& h;
    ~RequestCloser() { CloseInternetHandle(h); }
};

}  // namespace

void MultiBlockDownloader::NoteRangeSource(int64_t i64From, int64_t i64Through, uint32_t nSource) {
    if (nSource == MirrorSet::kNone) return;
    std::lock_guard<std::mutex> lock(m_csBlockSources);
    if (i64Through > i64From) {
        // The bytes after the range keep the source they had.
        auto itAfter = m_mapBlockSource.upper_bound(i64Through);
        if (itAfter != m_mapBlockSource.begin() && (itAfter == m_mapBlockSource.end() || itAfter->first != i64Through + 1)) {
            const uint32_t nAfter = std::prev(itAfter)->second;
            m_mapBlockSource.emplace_hint(itAfter, i64Through + 1, nAfter);
        }
        m_mapBlockSource.erase(m_mapBlockSource.upper_bound(i64From), m_mapBlockSource.upper_bound(i64Through));
    }
    m_mapBlockSource[i64From] = nSource;
}

PartSource MultiBlockDownloader::OwnSource() const {
    PartSource own;
    own.hConnect = ConnectHandle();
    own.strObjectName = UrlComponents().strUrlPath + UrlComponents().strExtraInfo;
    std::wstring strScheme;
    for (wchar_t c : UrlComponents().strScheme) strScheme.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    own.bSecure = strScheme == L"https";
    own.strETag = m_pTaskInfo->GetETag();
    own.strLastModified = m_pTaskInfo->GetLastModified();
    return own;
}

// The stretches of [i64First, i64Last] by the source that served them (kNone: unknown).
std::vector<std::pair<int64_t, uint32_t>> MultiBlockDownloader::ServedRuns(int64_t i64First, int64_t i64Last) {
    std::vector<std::pair<int64_t, uint32_t>> vecRuns;
    std::lock_guard<std::mutex> lock(m_csBlockSources);
    auto it = m_mapBlockSource.upper_bound(i64First);
    vecRuns.emplace_back(i64First, it == m_mapBlockSource.begin() ? MirrorSet::kNone : std::prev(it)->second);
    for (; it != m_mapBlockSource.end() && it->first <= i64Last; ++it) {
        if (it->second != vecRuns.back().second) vecRuns.emplace_back(it->first, it->second);
    }
    return vecRuns;
}

// A live source other than the one that served the bytes and not yet asked for the piece;
// failing that any other than the server, then any not asked, then any, turning with each round.
PartSource MultiBlockDownloader::SourceAvoiding(uint32_t nServed, const std::set<uint32_t>& setTried, int nRound,
                                                uint32_t* pnSource) {
    std::vector<uint32_t> vecBest, vecOther, vecUntried, vecLive;
    for (uint32_t n = 0; n < m_mirrors.Size(); ++n) {
        if (m_mirrors.Dropped(n)) continue;
        const bool bTried = setTried.count(n) != 0;
        vecLive.push_back(n);
        if (!bTried) vecUntried.push_back(n);
        if (n == nServed) continue;
        vecOther.push_back(n);
        if (!bTried) vecBest.push_back(n);
    }
    const std::vector<uint32_t>& vecFrom = !vecBest.empty()    ? vecBest
                                           : !vecOther.empty()   ? vecOther
                                           : !vecUntried.empty() ? vecUntried
                                                                 : vecLive;
    *pnSource = vecFrom.empty() ? MirrorSet::kNone : vecFrom[static_cast<size_t>(nRound) % vecFrom.size()];
    const PartSource* pSource = *pnSource == MirrorSet::kNone ? nullptr : m_mirrors.Part(*pnSource);
    return pSource ? *pSource : OwnSource();
}

// The first time, a piece split between sources (by a takeover or a move) gets each
// stretch from a source that did not serve it; otherwise, and when that did not mend it,
// the whole piece comes from one source not asked for it yet.
void MultiBlockDownloader::RefetchPiece(Platform::File& file, int64_t i64First, int64_t i64Last,
                                        std::set<uint32_t>& setTried, int nRound) {
    if (!HasMirrors()) {
        RefetchRange(file, OwnSource(), i64First, i64Last);
        return;
    }
    const std::vector<std::pair<int64_t, uint32_t>> vecRuns = ServedRuns(i64First, i64Last);
    if (vecRuns.size() == 1 || nRound > 0) {
        uint32_t nSource = MirrorSet::kNone;
        const uint32_t nServed = vecRuns.size() == 1 ? vecRuns[0].second : MirrorSet::kNone;
        const PartSource source = SourceAvoiding(nServed, setTried, nRound, &nSource);
        RefetchRange(file, source, i64First, i64Last);
        if (nSource == MirrorSet::kNone) return;
        NoteRangeSource(i64First, i64Last, nSource);
        setTried.insert(nSource);
        return;
    }
    for (size_t i = 0; i < vecRuns.size(); ++i) {
        if (m_bStopping || m_bPiecesStopped) return;
        const int64_t i64From = vecRuns[i].first;
        const int64_t i64To = i + 1 < vecRuns.size() ? vecRuns[i + 1].first - 1 : i64Last;
        uint32_t nSource = MirrorSet::kNone;
        const PartSource source = SourceAvoiding(vecRuns[i].second, {}, 0, &nSource);
        RefetchRange(file, source, i64From, i64To);
        if (nSource != MirrorSet::kNone) NoteRangeSource(i64From, i64To, nSource);
    }
}

// One ranged request for [i64From, i64To] of the version the source's validator names,
// written in place; false when any byte of it did not arrive.
bool MultiBlockDownloader::RefetchRange(Platform::File& file, const PartSource& source, int64_t i64From,
                                        int64_t i64To) {
    if (source.hConnect == nullptr) return false;
    RequestCloser closer{m_hPieceRequest};
    const HINTERNET hRequest = Platform::HttpOpen(source.hConnect, L"GET", source.strObjectName,
                                                  kPieceFlags | (source.bSecure ? Platform::INET_FLAG_SECURE : 0u));
    m_hPieceRequest.store(hRequest);
    // Looked at after the store: a stop that came earlier could not close this request.
    if (hRequest == nullptr || m_bPiecesStopped) return false;
    const std::wstring strRange = L"RANGE: bytes=" + std::to_wstring(i64From) + L"-" + std::to_wstring(i64To);
    if (!Platform::HttpAddHeaders(hRequest, strRange, Platform::INET_ADDREQ_FLAG_ADD)) return false;
    const std::wstring strValidator = source.IfRangeValidator();
    if (!strValidator.empty() &&
        !Platform::HttpAddHeaders(hRequest, L"If-Range: " + strValidator, Platform::INET_ADDREQ_FLAG_ADD)) {
        return false;
    }
    uint32_t dwStatus = 0;
    std::wstring strValue;
    int64_t i64First = 0, i64Last = 0, i64Total = 0;
    if (!Platform::HttpSend(hRequest) || !Platform::HttpEnd(hRequest) ||
        !Platform::HttpQueryStatusCode(hRequest, &dwStatus) || dwStatus != 206 ||
        !Platform::HttpQueryHeader(hRequest, "Content-Range", &strValue) ||
        !ParseContentRange(strValue, &i64First, &i64Last, &i64Total) || i64First != i64From ||
        i64Total != m_pTaskInfo->GetFileSize()) {
        return false;
    }
    std::vector<unsigned char> buffer(kPieceReadUnit);
    int64_t i64At = i64From;
    while (i64At <= i64To) {
        if (m_bStopping || m_bPiecesStopped) return false;
        uint32_t cbRead = 0;
        const uint32_t cbWant = static_cast<uint32_t>(std::min<int64_t>(i64To - i64At + 1, kPieceReadUnit));
        if (!Platform::InternetReadFile(hRequest, buffer.data(), cbWant, &cbRead) || cbRead == 0) return false;
        size_t cbWritten = 0;
        if (!file.WriteAt(i64At, buffer.data(), cbRead, &cbWritten) || cbWritten != cbRead) return false;
        i64At += cbRead;
    }
    return true;
}

HRESULT MultiBlockDownloader::CheckPieces() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const PieceHashes pieces = rec.Sources().Pieces();
    if (pieces.empty()) return S_OK;
    PieceVerifier verifier(pieces, rec.GetFileSize());
    if (!verifier.Usable()) {
        TAVRE_LOGA(kSource, kPieces, "[TAVRE]%u piece hashes do not fit %I64d bytes: not checked",
                   static_cast<unsigned>(pieces.vecHex.size()), rec.GetFileSize());
        return S_OK;
    }
    Platform::File file = Platform::File::Open(TempFilePath(), Platform::File::Mode::ReadWriteExisting);
    std::vector<uint32_t> vecWhich, vecBad;
    // Pieces found good while the download ran are not read again; a bad one is.
    std::unique_ptr<PrefixPieces> pPrefix = TakePrefixPieces();
    if (pPrefix) {
        const std::vector<int8_t> vecState = pPrefix->Finish();
        for (uint32_t k = 0; k < verifier.Count(); ++k) {
            if (k >= vecState.size() || vecState[k] != PrefixPieces::kGood) vecWhich.push_back(k);
        }
        if (vecWhich.empty()) {
            rec.Sources().SetPiecesVerified(verifier.Count());
            return S_OK;
        }
    }
    // The sources each bad piece was fetched again from and still came bad.
    std::map<uint32_t, std::set<uint32_t>> mapTried;
    for (int nRound = 0;; ++nRound) {
        verifier.Check(file, vecWhich, &vecBad);
        rec.Sources().SetPiecesVerified(verifier.Count() - static_cast<uint32_t>(vecBad.size()));
        vecWhich = vecBad;
        if (vecBad.empty()) return S_OK;
        if (nRound >= kPieceRounds || !file.IsOpen()) break;
        for (uint32_t k : vecBad) {
            if (m_bStopping || m_bPiecesStopped) return E_ABORT;
            TAVRE_LOGA(kSource, kPieces, "[TAVRE]Piece %u is bad: fetched again", k);
            rec.Sources().CountRefetch();
            Notify(EVT_PIECE_REFETCH, rec.TaskId, k, E_MBD_MD5_MISMATCH);
            RefetchPiece(file, verifier.First(k), verifier.Last(k), mapTried[k], nRound);
        }
    }
    TAVRE_LOGA(kSource, kPieces, "[ERROR]%u pieces still bad", static_cast<unsigned>(vecBad.size()));
    return E_MBD_MD5_MISMATCH;
}

void MultiBlockDownloader::StartPrefixPieces() {
    TakePrefixPieces().reset();
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    if (!rec.GetSupportPartial() || rec.Sources().Pieces().empty()) return;
    PieceVerifier verifier(rec.Sources().Pieces(), rec.GetFileSize());
    if (!verifier.Usable()) return;
    auto pPrefix = std::make_unique<PrefixPieces>(
        TempFilePath(), verifier, [this] { return FinishedPrefix(); },
        [&rec](uint32_t nGood) { rec.Sources().SetPiecesVerified(nGood); });
    if (!pPrefix->Start()) return;  // the check at the end hashes every piece
    std::lock_guard<std::mutex> lock(m_csPrefixPieces);
    m_pPrefixPieces = std::move(pPrefix);
}

std::unique_ptr<PrefixPieces> MultiBlockDownloader::TakePrefixPieces() {
    std::lock_guard<std::mutex> lock(m_csPrefixPieces);
    return std::move(m_pPrefixPieces);
}
