// Piece hashes: before the rename every piece of the temporary file is hashed; a bad
// piece is discarded and fetched again, from another source when the task has one.
#include "MultiBlockDownloader.h"

#include "HttpFields.h"
#include "PieceVerifier.h"
#include "Utils/Logger.h"

#include <algorithm>
#include <cwctype>
#include <iterator>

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

void MultiBlockDownloader::NoteBlockSource(int64_t i64BlockStart, uint32_t nSource) {
    std::lock_guard<std::mutex> lock(m_csBlockSources);
    m_mapBlockSource[i64BlockStart] = nSource;
}

// A source other than the one the piece's first byte came from, turning with each round.
PartSource MultiBlockDownloader::SourceForPiece(int64_t i64First, int nRound) {
    PartSource own;
    if (!HasMirrors()) {
        own.hConnect = ConnectHandle();
        own.strObjectName = UrlComponents().strUrlPath + UrlComponents().strExtraInfo;
        std::wstring strScheme;
        for (wchar_t c : UrlComponents().strScheme) strScheme.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
        own.bSecure = strScheme == L"https";
        own.strETag = m_pTaskInfo->GetETag();
        own.strLastModified = m_pTaskInfo->GetLastModified();
        return own;
    }
    uint32_t nServed = MirrorSet::kNone;
    {
        std::lock_guard<std::mutex> lock(m_csBlockSources);
        auto it = m_mapBlockSource.upper_bound(i64First);
        if (it != m_mapBlockSource.begin()) nServed = std::prev(it)->second;
    }
    std::vector<uint32_t> vecLive;
    for (uint32_t n = 0; n < m_mirrors.Size(); ++n) {
        if (!m_mirrors.Dropped(n) && n != nServed) vecLive.push_back(n);
    }
    if (vecLive.empty() && nServed != MirrorSet::kNone && !m_mirrors.Dropped(nServed)) vecLive.push_back(nServed);
    if (vecLive.empty()) return own;
    const PartSource* pSource = m_mirrors.Part(vecLive[static_cast<size_t>(nRound) % vecLive.size()]);
    return pSource ? *pSource : own;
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
            RefetchRange(file, SourceForPiece(verifier.First(k), nRound), verifier.First(k), verifier.Last(k));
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
