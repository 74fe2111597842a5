/*
 * Keeps the list of sources a download can fetch from and chooses which one a part works at. A
 * source is known by its index in order of adding; dropping only sets a flag, so indexes stay
 * valid until Clear. PickFor and Take count a part in at a source, Leave and ReleaseParts count it
 * out. Report and Failed adjust the smoothed speed that PickFor compares. State is shared between
 * workers, so each public MirrorSet method locks m_cs.
 */
#include "MirrorSet.h"

#include <utility>

namespace {

// Another source must be this much faster per connection before a part moves to it: a
// part does not flap between two sources of about the same speed.
constexpr double kMoveFactor = 1.25;
// Weight of the newest block in a source's smoothed speed.
constexpr double kRateWeight = 0.5;

}  // namespace

// A weak tag such as W/"a1" can't vouch for identical bytes, so the date is returned instead; with
// neither, the result is empty.
std::wstring PartSource::IfRangeValidator() const {
    const bool bWeak = strETag.size() >= 2 && (strETag[0] == L'W' || strETag[0] == L'w') && strETag[1] == L'/';
    if (!strETag.empty() && !bWeak) return strETag;
    return strLastModified;
}

void MirrorSet::Add(const std::wstring& strUrl, const PartSource& part, std::unique_ptr<MirrorConnection> spConnection) {
    auto spSource = std::make_unique<Source>();
    spSource->strUrl = strUrl;
    spSource->part = part;
    spSource->spConnection = std::move(spConnection);
    MutexLock lock(m_cs);
    m_vecSources.push_back(std::move(spSource));
}

void MirrorSet::Clear() {
    // Declared outside the locked block, so the connections close after m_cs is released.
    std::vector<std::unique_ptr<Source>> vecGone;
    {
        MutexLock lock(m_cs);
        vecGone.swap(m_vecSources);
    }
}

size_t MirrorSet::Size() const {
    MutexLock lock(m_cs);
    return m_vecSources.size();
}

size_t MirrorSet::Live() const {
    MutexLock lock(m_cs);
    size_t n = 0;
    for (const auto& sp : m_vecSources) n += sp->bDropped ? 0u : 1u;
    return n;
}

std::vector<std::wstring> MirrorSet::LiveUrls() const {
    MutexLock lock(m_cs);
    std::vector<std::wstring> urls;
    for (const auto& sp : m_vecSources) {
        if (!sp->bDropped) urls.push_back(sp->strUrl);
    }
    return urls;
}

const PartSource* MirrorSet::Part(uint32_t nSource) const {
    MutexLock lock(m_cs);
    // Each Source has its own heap allocation, so the pointer survives growth of the vector, but
    // not Clear.
    return nSource < m_vecSources.size() ? &m_vecSources[nSource]->part : nullptr;
}

bool MirrorSet::Usable(uint32_t n, uint32_t nCap) const {
    const Source& s = *m_vecSources[n];
    return !s.bDropped && (nCap == 0 || s.nParts < nCap);
}

uint32_t MirrorSet::PickFor(uint32_t nCurrent, uint32_t nCap, bool bHeld, bool bAvoidCurrent) {
    MutexLock lock(m_cs);
    const uint32_t nCount = static_cast<uint32_t>(m_vecSources.size());
    const bool bCurrent = nCurrent < nCount;
    // The part's own place must not count against the cap: with nCap 2 and two parts here, itself
    // included, the count falls to 1 and the source stays usable.
    if (bHeld && bCurrent && m_vecSources[nCurrent]->nParts > 0) --m_vecSources[nCurrent]->nParts;
    uint32_t nBest = kNone;
    for (uint32_t n = 0; n < nCount; ++n) {
        if (!Usable(n, nCap) || (bAvoidCurrent && n == nCurrent)) continue;
        const Source& s = *m_vecSources[n];
        if (nBest == kNone) {
            nBest = n;
            continue;
        }
        const Source& best = *m_vecSources[nBest];
        // Not measured yet: the one with fewest parts is tried first.
        if (s.dRate < 0 || best.dRate < 0) {
            if (s.dRate < 0 && (best.dRate >= 0 || s.nParts < best.nParts)) nBest = n;
            continue;
        }
        if (s.dRate > best.dRate) nBest = n;
    }
    // The loop only found a candidate; a usable current source is left only if the move pays.
    if (bCurrent && Usable(nCurrent, nCap) && nBest != nCurrent) {
        const Source& cur = *m_vecSources[nCurrent];
        bool bMove = nBest != kNone;
        if (bMove && !bAvoidCurrent) {
            const Source& best = *m_vecSources[nBest];
            // An unmeasured source gets one part as a trial, and only from a measured source.
            // Between measured ones, 800 against 1000 stays, since 1000 is not above 800 * 1.25.
            bMove = best.dRate < 0 ? cur.dRate >= 0 && best.nParts == 0
                                   : cur.dRate >= 0 && best.dRate > cur.dRate * kMoveFactor;
        }
        if (!bMove) nBest = nCurrent;
    }
    if (nBest == kNone) {
        if (bHeld && bCurrent) ++m_vecSources[nCurrent]->nParts;  // it stays where it was
        return kNone;
    }
    // Counted under the same lock as the choice, so two workers can't both take the last place
    // under the cap.
    ++m_vecSources[nBest]->nParts;
    return nBest;
}

uint32_t MirrorSet::Take(uint32_t nSource) {
    MutexLock lock(m_cs);
    if (nSource >= m_vecSources.size()) return kNone;
    ++m_vecSources[nSource]->nParts;
    return nSource;
}

void MirrorSet::ReleaseParts() {
    MutexLock lock(m_cs);
    for (auto& sp : m_vecSources) sp->nParts = 0;
}

void MirrorSet::Leave(uint32_t nSource) {
    MutexLock lock(m_cs);
    // The count is unsigned: leaving after ReleaseParts would otherwise wrap 0 to a huge value
    // that no cap admits.
    if (nSource < m_vecSources.size() && m_vecSources[nSource]->nParts > 0) --m_vecSources[nSource]->nParts;
}

void MirrorSet::Report(uint32_t nSource, double dRate) {
    MutexLock lock(m_cs);
    if (nSource >= m_vecSources.size() || dRate < 0) return;
    Source& s = *m_vecSources[nSource];
    s.nFailuresInARow = 0;
    // The first speed is taken as it is; after 1000, a block at 2000 gives 1500.
    s.dRate = s.dRate < 0 ? dRate : kRateWeight * dRate + (1.0 - kRateWeight) * s.dRate;
}

// Halves the speed, 800 to 400; an unmeasured source becomes 0, so it loses its priority as
// untried.
bool MirrorSet::Failed(uint32_t nSource, std::wstring* pstrReason) {
    MutexLock lock(m_cs);
    if (nSource >= m_vecSources.size()) return false;
    Source& s = *m_vecSources[nSource];
    if (s.bDropped) return false;
    // Failing sources count as slow, so parts prefer the others meanwhile.
    s.dRate = s.dRate < 0 ? 0.0 : s.dRate / 2;
    if (++s.nFailuresInARow < kDropAfterFailures) return false;
    size_t nLive = 0;
    for (const auto& sp : m_vecSources) nLive += sp->bDropped ? 0u : 1u;
    // The count includes this source, so below 2 means it is the last one and must stay.
    if (nLive < 2) return false;
    s.bDropped = true;
    if (pstrReason) *pstrReason = std::to_wstring(s.nFailuresInARow) + L" failed attempts in a row";
    return true;
}

bool MirrorSet::Drop(uint32_t nSource) {
    MutexLock lock(m_cs);
    if (nSource >= m_vecSources.size() || m_vecSources[nSource]->bDropped) return false;
    size_t nLive = 0;
    for (const auto& sp : m_vecSources) nLive += sp->bDropped ? 0u : 1u;
    if (nLive < 2) return false;
    m_vecSources[nSource]->bDropped = true;
    return true;
}

bool MirrorSet::Dropped(uint32_t nSource) const {
    MutexLock lock(m_cs);
    // An unknown index, kNone included, counts as dropped.
    return nSource >= m_vecSources.size() || m_vecSources[nSource]->bDropped;
}

std::wstring MirrorSet::Url(uint32_t nSource) const {
    MutexLock lock(m_cs);
    return nSource < m_vecSources.size() ? m_vecSources[nSource]->strUrl : std::wstring();
}
