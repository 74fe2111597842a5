// One round trip per file: the probe asks for the first block instead of two bytes, and
// its answer, its body unread, becomes the first part's request; where the server sends
// the whole file (no ranges) it is the one stream. A plan that is not fresh, a start that
// comes late or a stop closes it unused, and the parts ask as usual.
#include "MultiBlockDownloader.h"

#include "Utils/Logger.h"

#include <algorithm>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kFirstRequest[] = L"MultiBlockDownloader::FirstRequest";

// Later than this the server may have given up on the answer it could not send.
constexpr int64_t kKeepAtMostMs = 5000;

}  // namespace

int64_t MultiBlockDownloader::ProbeRangeEnd() const {
    return m_bProbeFeedsPart ? MBD_BLOCK_SIZE - 1 : 1;
}

// After a good probe, on the probing thread: its request stays open for the first part.
void MultiBlockDownloader::KeepFirstRequest() {
    if (!m_bProbeFeedsPart || ProbeStopped()) return;
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    // With ranges the answer carries the front the Content-Range named, otherwise the file.
    if (rec.GetSupportPartial() && m_i64FirstRequestEnd < 0) return;
    if (!rec.GetSupportPartial()) m_i64FirstRequestEnd = MBD_UNKNOWN_SIZE_END;
    m_i64FirstRequestMs = MBDownloadPart::NowMs();
    m_hFirstRequest.store(m_hRequest.exchange(nullptr));
}

// On the controlling thread, before the part's worker starts: the part of a fresh plan
// whose block begins at the file's first byte reads the probe's answer.
void MultiBlockDownloader::HandOverFirstRequest(MBDownloadPart& part, bool bRanges) {
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const bool bFresh = m_i64ExistingBytes == 0 && part.BlockStart() == 0 && !rec.WriteOffsetList().empty() &&
                        rec.WriteOffsetList()[0].load() == 0 && rec.GetSupportPartial() == bRanges;
    const bool bInTime = MBDownloadPart::NowMs() - m_i64FirstRequestMs <= kKeepAtMostMs;
    HINTERNET hRequest = m_hFirstRequest.exchange(nullptr);
    if (hRequest == nullptr) return;
    if (!bFresh || !bInTime) {
        TAVRE_LOGA(kSource, kFirstRequest, "[TAVRE]The probe's answer is not used (fresh %d, in time %d)",
                   bFresh ? 1 : 0, bInTime ? 1 : 0);
        CloseInternetHandle(hRequest);
        return;
    }
    part.AdoptRequest(hRequest, 0, m_i64FirstRequestEnd);
}
