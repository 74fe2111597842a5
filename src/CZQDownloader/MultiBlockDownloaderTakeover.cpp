// The tail of a download: once every block is handed out, a part that runs out of work
// takes over the second half of the largest range another part has not yet taken in, so
// no connection idles while one part fetches the last block alone, and a part much
// slower than the others keeps only a short range. Both new ends go into the task
// record (WriteTo), so a resume fetches exactly what is missing.
#include "MultiBlockDownloader.h"

#include "Utils/Logger.h"

#include <algorithm>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kTakeover[] = L"MultiBlockDownloader::TakeOverTail";

}  // namespace

bool MultiBlockDownloader::TakeOverTail(uint32_t nTaker, int64_t* pi64From, int64_t* pi64To) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    size_t nVictim = m_vecParts.size();
    int64_t i64Largest = 0;
    for (size_t i = 0; i < m_vecParts.size() && i < rec.WriteToList().size(); ++i) {
        if (i == nTaker) continue;
        const int64_t i64Left = m_vecParts[i]->UnclaimedBytes();
        if (i64Left > i64Largest) {
            i64Largest = i64Left;
            nVictim = i;
        }
    }
    if (nVictim == m_vecParts.size() || i64Largest <= 0) return false;

    MBDownloadPart& victim = *m_vecParts[nVictim];
    // A part at less than half the taker's speed would end its share more than twice
    // as late as the taker: the taker takes all of it, however short.
    const int64_t i64Now = MBDownloadPart::NowMs();
    const double dVictimRate = victim.BlockRate(i64Now);
    double dTakerRate = 0.0;
    for (size_t i = 0; i < m_vecParts.size(); ++i) {
        if (i != nVictim) dTakerRate = std::max(dTakerRate, m_vecParts[i]->LastRate());
    }
    const bool bAll = m_bTrickleTakeover && dVictimRate >= 0.0 && dTakerRate > 0.0 && dVictimRate * 2.0 < dTakerRate;
    if (!bAll && i64Largest < 2 * MBD_TAKEOVER_MIN) return false;

    bool bTaken = false;
    // The running part's new end and both block records change for a snapshot together.
    rec.ChangePlan([&] {
        if (!victim.GiveUpTail(MBD_TAKEOVER_MIN, pi64From, pi64To, bAll)) return;
        bTaken = true;
        if (*pi64From == 0) {
            // Nothing left at the file's start: an end of -1 would read as "ends by the
            // rule", so the block is recorded past the end, as a surplus part's is.
            rec.WriteFromList()[nVictim] = rec.GetFileSize();
            rec.WriteToList()[nVictim] = BLOCK_END_BY_RULE;
        } else {
            rec.WriteToList()[nVictim] = *pi64From - 1;
        }
        rec.WriteFromList()[nTaker] = *pi64From;
        rec.WriteToList()[nTaker] = *pi64To;
        // The taker's finished block moves to the finished total, as with a new block.
        rec.AddCompleteBytes(rec.WriteOffsetList()[nTaker].load());
        rec.WriteOffsetList()[nTaker] = 0;
    });
    if (bTaken) {
        TAVRE_LOGA(kSource, kTakeover, "[TAVRE]Part %d takes over %I64d - %I64d from part %d",
                   static_cast<int>(nTaker), *pi64From, *pi64To, static_cast<int>(nVictim));
    }
    return bTaken;
}
