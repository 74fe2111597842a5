// A download from several sources: each mirror is probed after the task's own URL and
// kept only when it serves the same size with ranges; parts then move between sources by
// their measured speed, and a source that fails or changes is dropped while others are left.
#include "MultiBlockDownloader.h"

#include "HttpFields.h"
#include "Utils/Logger.h"
#include "Utils/UrlText.h"

#include <cwctype>

namespace {

// Builds the set of usable sources in m_mirrors and moves parts between them. ProbeMirrors adds
// the task's own URL first, then each mirror whose probe agrees; it needs the file size and range
// support already known from the task's own probe. GiveSourcesToParts then assigns the sources,
// MoveToFasterSource picks again by rate, and DropChangedSource and OnSourceFailed take parts off
// bad ones. With fewer than two sources the set is emptied, and HasMirrors turns these later steps
// into no-ops. InitFromMirror works apart from the set: it makes a mirror the task's main URL.
const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kMirrors[] = L"MultiBlockDownloader::Mirrors";

constexpr uint32_t kMirrorFlags = Platform::INET_FLAG_EXISTING_CONNECT | Platform::INET_FLAG_NO_CACHE_WRITE |
                                  Platform::INET_FLAG_NO_AUTO_REDIRECT | Platform::INET_FLAG_NO_COOKIES;

// Scheme letters may come in either case: "HTTPS" must also lead to the secure flag.
bool IsSecure(const Platform::UrlComponents& components) {
    std::wstring s;
    for (wchar_t c : components.strScheme) s.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    return s == L"https";
}

std::wstring ObjectName(const Platform::UrlComponents& components) {
    return components.strUrlPath + components.strExtraInfo;
}

// An overlong value counts as missing. The output is cleared on failure, so a caller that ignores
// the result, as for ETag, gets an empty string and not a stale one.
bool Header(HINTERNET hRequest, const char* pszName, std::wstring* pstrValue) {
    if (!Platform::HttpQueryHeader(hRequest, pszName, pstrValue) || pstrValue->size() > MBD_HEADER_MAX_CHARS) {
        pstrValue->clear();
        return false;
    }
    return true;
}

}  // namespace

// What one mirror's probe found: its connection, validators and why it cannot be used.
struct MultiBlockDownloader::MirrorProbe {
    // Moved into m_mirrors when the mirror is kept, because the parts use its connect handle; for
    // a refused mirror it ends with the probe.
    std::unique_ptr<MirrorConnection> spConnection;
    std::wstring strETag, strLastModified;
    std::wstring strWhy;  // empty: usable
};

// Asks for two bytes and judges the mirror by the status, the Content-Range and the total size.
// Redirects are followed by hand, since automatic ones are switched off, so each hop gets a new
// connection and a scheme check. The result is usable only if strWhy is empty.
MultiBlockDownloader::MirrorProbe MultiBlockDownloader::ProbeMirror(const std::wstring& strUrl) {
    MirrorProbe probe;
    probe.spConnection = std::make_unique<MirrorConnection>();
    probe.spConnection->SetConnectionSettings(Settings());
    // Credential headers stay with the task's own origin.
    probe.spConnection->SetHeaderOrigin(m_pTaskInfo->GetHeaderOrigin());
    std::wstring strAt = strUrl;
    // The bound is inclusive: one first request plus MBD_MAX_REDIRECTS hops.
    for (int nRedirects = 0; nRedirects <= MBD_MAX_REDIRECTS; ++nRedirects) {
        if (ProbeStopped()) {
            probe.strWhy = L"stopped";
            return probe;
        }
        if (FAILED(probe.spConnection->CreateConnection(strAt.c_str()))) {
            probe.strWhy = L"could not connect";
            return probe;
        }
        const Platform::UrlComponents& at = probe.spConnection->UrlComponents();
        CloseInternetHandle(m_hRequest);
        const HINTERNET hRequest = Platform::HttpOpen(probe.spConnection->ConnectHandle(), L"GET", ObjectName(at),
                                                      kMirrorFlags | (IsSecure(at) ? Platform::INET_FLAG_SECURE : 0u));
        // Stored where StopProbe closes it: a stop cuts this probe short too.
        m_hRequest.store(hRequest);
        uint32_t dwStatus = 0;
        // ProbeStopped is asked again after the store: a stop that came between the check at the
        // top of the loop and the store had no handle of this request to close.
        if (hRequest == nullptr || ProbeStopped() ||
            !Platform::HttpAddHeaders(hRequest, L"RANGE: bytes=0-1", Platform::INET_ADDREQ_FLAG_ADD) ||
            !Platform::HttpSend(hRequest) || !Platform::HttpEnd(hRequest) ||
            !Platform::HttpQueryStatusCode(hRequest, &dwStatus)) {
            const Platform::InetErrorInfo error = Platform::InternetGetLastError();
            // A stop closes the request and so looks like a transport error; it is told apart here
            // because ProbeMirrors does not report a stopped mirror as dropped.
            probe.strWhy = ProbeStopped() ? L"stopped" : TransportCause(error).strText;
            if (probe.strWhy.empty()) probe.strWhy = L"no answer";
            CloseInternetHandle(m_hRequest);
            return probe;
        }
        std::wstring strValue;
        if (dwStatus == 301 || dwStatus == 302 || dwStatus == 303 || dwStatus == 307 || dwStatus == 308) {
            if (!Header(hRequest, "Location", &strValue)) {
                probe.strWhy = L"redirect without a usable Location";
                break;
            }
            strAt = RedirectTarget(at, strValue);
            CloseInternetHandle(m_hRequest);
            // Only to http and https, as the task's own probe.
            std::vector<std::wstring> vecTarget;
            // The mirror list parser serves as the scheme check: the target must come out as
            // exactly one accepted URL.
            if (!ParseMirrorList(strAt, &vecTarget) || vecTarget.size() != 1) {
                probe.strWhy = L"redirect to a URL that is not http or https";
                return probe;
            }
            continue;
        }
        int64_t i64First = 0, i64Last = 0, i64Total = -1;
        // A 200 means the range was ignored and the whole file is coming, which is useless to a
        // part that needs a block from the middle.
        if (dwStatus != 206) {
            probe.strWhy = dwStatus == 200 ? L"serves no byte ranges" : L"HTTP " + std::to_wstring(dwStatus);
        } else if (!Header(hRequest, "Content-Range", &strValue) ||
                   !ParseContentRange(strValue, &i64First, &i64Last, &i64Total) || i64First != 0) {
            // The total after the slash is what counts: "bytes 0-1/5000" agrees only with a task
            // of 5000 bytes. An answer starting at another offset was refused above.
            probe.strWhy = L"no usable Content-Range";
        } else if (i64Total != m_pTaskInfo->GetFileSize()) {
            probe.strWhy = L"size " + std::to_wstring(i64Total) + L" differs from " +
                           std::to_wstring(m_pTaskInfo->GetFileSize());
        }
        Header(hRequest, "ETag", &probe.strETag);
        Header(hRequest, "Last-Modified", &probe.strLastModified);
        CloseInternetHandle(m_hRequest);
        return probe;
    }
    // Reached with an empty reason only when the loop ran out of hops; the break for a missing
    // Location has already set its own.
    if (probe.strWhy.empty()) probe.strWhy = L"more than 10 redirects";
    CloseInternetHandle(m_hRequest);
    return probe;
}

// Rebuilds the set from nothing at each call. bFresh tells that no earlier bytes have to match,
// which skips the comparison with the recorded validators.
void MultiBlockDownloader::ProbeMirrors(bool bFresh) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    m_mirrors.Clear();
    rec.Sources().ClearDropped();
    std::vector<MirrorSource> vecMirrors = rec.Sources().Mirrors();
    if (vecMirrors.empty()) {
        rec.Sources().SetInUse({});
        return;
    }
    PartSource primary;
    primary.hConnect = ConnectHandle();
    primary.strObjectName = ObjectName(UrlComponents());
    primary.bSecure = IsSecure(UrlComponents());
    primary.strETag = rec.GetETag();
    primary.strLastModified = rec.GetLastModified();
    // Added before the mirrors, so it has index 0, which GiveSourcesToParts takes for an adopted
    // request. No connection is handed over, as this one belongs to the downloader itself.
    m_mirrors.Add(rec.GetDownloadUrl(), primary, nullptr);
    for (MirrorSource& mirror : vecMirrors) {
        std::wstring strWhy;
        MirrorProbe probe;
        // Without ranges or a known size a mirror cannot be compared or share the work, so none is
        // contacted and each is dropped with this reason.
        if (!rec.GetSupportPartial() || rec.GetSizeUnknown()) {
            strWhy = L"the task's own server serves no byte ranges";
        } else {
            probe = ProbeMirror(mirror.strUrl);
            strWhy = probe.strWhy;
        }
        // Bytes on disk may have come from this mirror: another version of it is not taken.
        const bool bKnown = !mirror.strETag.empty() || !mirror.strLastModified.empty();
        // On a resume, a recorded ETag "a1" against a probed "b2" refuses the mirror; on a fresh
        // start the same mirror is taken. With neither validator recorded there is nothing to
        // compare.
        if (strWhy.empty() && !bFresh && bKnown &&
            (mirror.strETag != probe.strETag || mirror.strLastModified != probe.strLastModified)) {
            strWhy = L"the file changed";
        }
        if (!strWhy.empty()) {
            if (strWhy != L"stopped") NoteDropped(mirror.strUrl, strWhy, E_MBD_SERVER_FAILED);
            continue;
        }
        // Written through the reference into vecMirrors and saved by SetMirrors below, so the next
        // resume compares with these. Refused mirrors keep their old validators.
        mirror.strETag = probe.strETag;
        mirror.strLastModified = probe.strLastModified;
        PartSource part;
        part.hConnect = probe.spConnection->ConnectHandle();
        part.strObjectName = ObjectName(probe.spConnection->UrlComponents());
        part.bSecure = IsSecure(probe.spConnection->UrlComponents());
        part.strETag = probe.strETag;
        part.strLastModified = probe.strLastModified;
        TAVRE_LOGW(kSource, kMirrors, L"[TAVRE]Mirror %ls agrees", MaskUrlPassword(mirror.strUrl).c_str());
        m_mirrors.Add(mirror.strUrl, part, std::move(probe.spConnection));
    }
    rec.Sources().SetMirrors(vecMirrors);
    // Taken before the set may be cleared, so the task's own URL is listed as in use even when all
    // mirrors were refused.
    rec.Sources().SetInUse(m_mirrors.LiveUrls());
    // Alone, the task's own URL works exactly as without mirrors.
    if (m_mirrors.Size() < 2) m_mirrors.Clear();
}

void MultiBlockDownloader::NoteDropped(const std::wstring& strUrl, const std::wstring& strWhy, HRESULT hrWhy) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    // A password in the URL never reaches a message, a property or the log.
    const std::wstring strLine = MaskUrlPassword(strUrl) + L": " + strWhy;
    TAVRE_LOGW(kSource, kMirrors, L"[TAVRE]Source dropped, %ls", strLine.c_str());
    rec.Sources().AddDropped(strLine);
    if (m_mirrors.Size() > 0) rec.Sources().SetInUse(m_mirrors.LiveUrls());
    if (!m_pfnNotify) {
        // An add's probe: the host hears it once the task is its own.
        std::lock_guard<std::mutex> lock(m_csUnsentDrops);
        m_vecUnsentDrops.emplace_back(strLine, hrWhy);
        return;
    }
    // The event carries a pointer into the local strLine, valid only until this method returns.
    Notify(EVT_SOURCE_DROPPED, rec.TaskId, static_cast<int64_t>(reinterpret_cast<uintptr_t>(strLine.c_str())), hrWhy);
}

void MultiBlockDownloader::SendUnsentDrops() {
    std::vector<std::pair<std::wstring, HRESULT>> vecDrops;
    {
        std::lock_guard<std::mutex> lock(m_csUnsentDrops);
        // Swapped out under the lock and sent after it is released: a handler that leads back to
        // NoteDropped cannot deadlock, and a second call does not repeat these drops.
        vecDrops.swap(m_vecUnsentDrops);
    }
    for (const auto& drop : vecDrops) {
        Notify(EVT_SOURCE_DROPPED, m_pTaskInfo->TaskId,
               static_cast<int64_t>(reinterpret_cast<uintptr_t>(drop.first.c_str())), drop.second);
    }
}

// The task's own URL counts as one, so more than one means that a mirror was accepted.
bool MultiBlockDownloader::HasMirrors() const { return m_mirrors.Size() > 1; }

void MultiBlockDownloader::GiveSourcesToParts() {
    if (!HasMirrors()) return;
    m_mirrors.ReleaseParts();
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    // With nothing downloaded, notes of who served which bytes belong to an earlier attempt and
    // would mislead the piece repair.
    if (rec.GetDownloadedBytes() == 0) {
        std::lock_guard<std::mutex> lock(m_csBlockSources);
        m_mapBlockSource.clear();
    }
    for (size_t i = 0; i < m_vecParts.size(); ++i) {
        MBDownloadPart& part = *m_vecParts[i];
        // The probe's answer a part took over came from the task's own server: so do its
        // validators.
        const uint32_t nSource = part.HasAdoptedRequest() ? m_mirrors.Take(0)
                                                          : m_mirrors.PickFor(part.Source(), m_nMirrorParts, false);
        if (nSource == MirrorSet::kNone) continue;
        part.SetSource(nSource, m_mirrors.Part(nSource));
        // The first missing byte: a block at 1000 to 1999 with 300 bytes written gives 1300, and
        // 1300 to 1999 is noted for the new source. A finished block gives 2000, past its end, and
        // nothing is noted.
        const int64_t i64Next = part.BlockStart() + (i < rec.WriteOffsetList().size() ? rec.WriteOffsetList()[i].load() : 0);
        if (i64Next <= part.BlockEnd()) NoteRangeSource(i64Next, part.BlockEnd(), nSource);
    }
}

void MultiBlockDownloader::MoveToFasterSource(MBDownloadPart& part, bool bMore) {
    if (!HasMirrors() || !part.HasSource()) return;
    // Reported before the pick, so that the choice can take this block's speed into account.
    m_mirrors.Report(part.Source(), part.BlockRate(MBDownloadPart::NowMs(), true));
    if (!bMore) {
        // A part with no more blocks gives up its place at the source.
        m_mirrors.Leave(part.Source());
        return;
    }
    const uint32_t nSource = m_mirrors.PickFor(part.Source(), m_nMirrorParts, true);
    if (nSource != MirrorSet::kNone && nSource != part.Source()) part.SetSource(nSource, m_mirrors.Part(nSource));
}

// True means the changed source is out of use and the download can go on with the others; false
// leaves the change to the caller, as for a task without mirrors.
bool MultiBlockDownloader::DropChangedSource(uint32_t nPartIndex) {
    if (!HasMirrors() || nPartIndex >= m_vecParts.size() || !m_vecParts[nPartIndex]->HasSource()) return false;
    const uint32_t nSource = m_vecParts[nPartIndex]->Source();
    if (m_mirrors.Dropped(nSource)) return true;  // another part saw it first
    if (!m_mirrors.Drop(nSource)) return false;   // the last source: the download starts over
    NoteDropped(m_mirrors.Url(nSource), L"the file changed", E_MBD_REMOTE_CHANGED);
    return true;
}

void MultiBlockDownloader::OnSourceFailed(uint32_t nPartIndex, HRESULT hrAttempt) {
    if (!HasMirrors() || nPartIndex >= m_vecParts.size()) return;
    MBDownloadPart& part = *m_vecParts[nPartIndex];
    const uint32_t nSource = part.Source();
    std::wstring strWhy;
    // A changed file is not counted as a failure here; DropChangedSource deals with that case.
    if (hrAttempt != E_MBD_REMOTE_CHANGED && m_mirrors.Failed(nSource, &strWhy)) {
        NoteDropped(m_mirrors.Url(nSource), strWhy, hrAttempt);
    }
    // Another source under the cap, else any other: a failing source's blocks never wait
    // for a place at the others.
    uint32_t nNext = m_mirrors.PickFor(nSource, m_nMirrorParts, true, true);
    if (nNext == MirrorSet::kNone || nNext == nSource) nNext = m_mirrors.PickFor(nSource, 0, true, true);
    // With no other source the part stays where it is, and its retry goes to the same one.
    if (nNext == MirrorSet::kNone || nNext == nSource) return;
    part.SetSource(nNext, m_mirrors.Part(nNext));
    // The retry asks for the block's missing bytes only: those come from the new source.
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    if (nPartIndex < rec.WriteOffsetList().size()) {
        const int64_t i64Next = part.BlockStart() + rec.WriteOffsetList()[nPartIndex].load();
        // Equal ends make NoteRangeSource set a single mark: bytes before it keep their old
        // source, bytes from it up to the next mark count for the new one. A block at 1000 with
        // 300 written is marked at 1300.
        NoteRangeSource(i64Next, i64Next, nNext);
    }
}

// Tries the mirrors in order as the task's main URL until one initializes; a stop ends the search.
HRESULT MultiBlockDownloader::InitFromMirror() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const std::vector<MirrorSource> vecMirrors = rec.Sources().Mirrors();
    if (vecMirrors.empty()) return E_MBD_SERVER_FAILED;
    MirrorSource own;
    own.strUrl = rec.GetDownloadUrl();
    own.strETag = rec.GetETag();
    own.strLastModified = rec.GetLastModified();
    HRESULT hr = E_MBD_SERVER_FAILED;
    for (size_t i = 0; i < vecMirrors.size() && hr != E_ABORT; ++i) {
        std::vector<MirrorSource> vecOthers;
        for (size_t j = 0; j < vecMirrors.size(); ++j) {
            if (j != i) vecOthers.push_back(vecMirrors[j]);
        }
        // The task's own URL takes the place of the mirror being tried, so it can still serve
        // parts if it recovers. With mirrors A and B, trying A leaves B and the own URL as
        // mirrors.
        vecOthers.push_back(own);
        TAVRE_LOGW(kSource, kMirrors, L"[TAVRE]The task's URL does not answer: trying %ls",
                   MaskUrlPassword(vecMirrors[i].strUrl).c_str());
        rec.Sources().SetMirrors(vecOthers);
        // Set before InitDownload, so that the validators on record belong to the URL being tried
        // and not to the one before it.
        rec.SetValidators(vecMirrors[i].strETag, vecMirrors[i].strLastModified);
        // Credential headers stay with the origin the host gave them for.
        hr = InitDownload(vecMirrors[i].strUrl.c_str(), rec.GetFilePath().c_str(), rec.GetFileName().c_str(),
                          rec.GetExpectedMD5().c_str());
        if (SUCCEEDED(hr)) return hr;
        CloseConnection();
    }
    // After the last failure or a stop, the list, URL and validators go back to what they were, so
    // a later start begins with the task's own URL again.
    rec.Sources().SetMirrors(vecMirrors);
    rec.SetDownloadUrl(own.strUrl);
    rec.SetValidators(own.strETag, own.strLastModified);
    return hr;
}
