// One quiet connection must not hold a download whose other connections move: when a
// part reads, it looks at the others, and one that got no bytes for the stall time is
// cut so that it asks for its rest again on a new connection. What a host sees of the
// connections (how many read, how many attempts the worst part is on) is kept here too.
#include "MultiBlockDownloader.h"

#include <algorithm>

void MultiBlockDownloader::OnPartMoved(int64_t i64NowMs) {
    if (m_bPlanning) return;
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    uint32_t nConnected = 0;
    int nWorstRun = 0;
    for (const auto& spPart : m_vecParts) {
        if (spPart->Connected()) ++nConnected;
        nWorstRun = std::max(nWorstRun, spPart->FailuresInARow());
    }
    rec.SetConnectionState(nConnected, static_cast<uint32_t>(nWorstRun));

    const uint32_t dwAfterMs = Settings().holdUp.dwStallReliefMs;
    if (i64NowMs == 0 || dwAfterMs == 0 || m_bStopping || m_bRemoteChanged) return;
    for (const auto& spPart : m_vecParts) spPart->RelieveIfStalled(i64NowMs, dwAfterMs);
}

bool MultiBlockDownloader::ShouldLinger(uint32_t nPartIndex) const {
    if (!m_bTailTakeover || !m_bTrickleTakeover || m_bStopping) return false;
    for (size_t i = 0; i < m_vecParts.size(); ++i) {
        if (i != nPartIndex && m_vecParts[i]->InRequest()) return true;
    }
    return false;
}
