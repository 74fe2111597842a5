// Block runs: at a distance a part that asks for its next block only when the last one
// ended leaves its connection idle for a round trip per block. With runs on, a part asks
// for a run of consecutive blocks in one request, the file's rest shared out over the
// parts; the run's end goes into the task record (WriteTo) as a takeover's does, so a
// resume fetches exactly what is missing, and the count still advances only with bytes
// written.
#include "MultiBlockDownloader.h"

#include <algorithm>

namespace {

// Longer runs save no more round trips worth having, and keep the finished prefix (hashed
// while the parts run) far behind the parts.
constexpr int64_t kLongestRun = 4 * MBD_BLOCK_SIZE;
constexpr int64_t kRunGrain = 64 * 1024;

// The rest shared out over the parts: at least a block, at most kLongestRun.
int64_t RunLength(int64_t i64Rest, uint32_t nParts) {
    const int64_t i64Parts = std::max<int64_t>(1, nParts);
    const int64_t i64Share = (i64Rest + i64Parts - 1) / i64Parts;
    const int64_t i64Grained = (i64Share + kRunGrain - 1) / kRunGrain * kRunGrain;
    return std::clamp<int64_t>(i64Grained, MBD_BLOCK_SIZE, kLongestRun);
}

}  // namespace

void MultiBlockDownloader::LayOutFirstBlocks(uint32_t nParts) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    const bool bRuns = m_dataPath.bBlockRuns && rec.WriteToList().size() >= nParts;
    const int64_t i64Run = bRuns ? RunLength(i64FileSize - m_i64ExistingBytes, nParts) : MBD_BLOCK_SIZE;
    int64_t i64Cursor = 0;
    for (uint32_t i = 0; i < nParts; ++i) {
        const int64_t i64From = static_cast<int64_t>(i) * i64Run + m_i64ExistingBytes;
        int64_t i64To = BLOCK_END_BY_RULE;
        if (i64Run != MBD_BLOCK_SIZE && i64From < i64FileSize) i64To = std::min(i64From + i64Run, i64FileSize) - 1;
        rec.WriteFromList()[i] = i64From;
        if (i < rec.WriteToList().size()) rec.WriteToList()[i] = i64To;
        i64Cursor = PlannedBlockEnd(i64From, i64To, i64FileSize);
    }
    rec.SetCurrPosition(i64Cursor);
}

int64_t MultiBlockDownloader::NextRunEnd(int64_t i64Start) const {
    if (!m_dataPath.bBlockRuns) return BLOCK_END_BY_RULE;
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    const int64_t i64End = std::min(i64Start + RunLength(i64FileSize - i64Start, rec.GetPartCount()), i64FileSize) - 1;
    return i64End == PlannedBlockEnd(i64Start, BLOCK_END_BY_RULE, i64FileSize) ? BLOCK_END_BY_RULE : i64End;
}
